// The test's files for the page (page.js): fetched from earbench-serve, a few at a time, and put
// into the program's file system as the folder /test.
'use strict';

// Resolves to path -> Uint8Array once every file is in; progress(done, total) in bytes meanwhile.
async function loadClips(list, progress) {
  const total = list.reduce((n, f) => n + f.size, 0);
  let done = 0;
  const loaded = {};
  const one = async (f) => {
    const answer = await fetch('/files/' + f.path.split('/').map(encodeURIComponent).join('/'));
    if (!answer.ok)
      throw new Error('cannot load ' + f.path + ' (' + answer.status + ')');
    const reader = answer.body.getReader();
    const parts = [];
    let size = 0;
    for (;;) {
      const { done: end, value } = await reader.read();
      if (end)
        break;
      parts.push(value);
      size += value.length;
      done += value.length;
      progress(done, total);
    }
    const bytes = new Uint8Array(size);
    let at = 0;
    for (const p of parts) {
      bytes.set(p, at);
      at += p.length;
    }
    loaded[f.path] = bytes;
  };
  // A few at a time: the clips come in order and the first ones are ready early.
  const queue = list.slice();
  await Promise.all([0, 1, 2, 3].map(async () => {
    while (queue.length)
      await one(queue.shift());
  }));
  progress(total, total);
  return loaded;
}

// The files under /test, with the folders on their paths.
function putClips(FS, files) {
  FS.mkdir('/test');
  for (const [path, bytes] of Object.entries(files)) {
    const parts = path.split('/');
    for (let i = 1; i < parts.length; i++) {
      const dir = '/test/' + parts.slice(0, i).join('/');
      if (!FS.analyzePath(dir).exists)
        FS.mkdir(dir);
    }
    FS.writeFile('/test/' + path, bytes);
  }
}
