// The test's files for the page (page.js). The unit of loading is the sound: each segment of a sound
// holds the same stretch of time of every clip of that sound, as FLAC streams (earbench-serve's
// tools/serve/clip_forms.cpp), decoded in a worker (flac.js) and written into the program's memory,
// where the program reads them as they arrive (platform/backends/web/clip_memory.cpp). A sound's count of frames
// arrived moves only when a segment of every clip is in, so no clip plays past another of its
// sound. The cues come first, then the sound the program reads and the next one; the program
// starts with the small files alone.
'use strict';

const RATE = 44100;
const AT_ONCE = 2;  // segments on their way at once: the next one's request overlaps the transfer

const clips = {
  groups: [],        // the manifest's groups, each with its loading state
  list: [],          // every clip: {path, size, frames, group, tail, data}
  program: null,     // where the program keeps the clips' records, once it runs
  worker: null,
  jobs: new Map(),   // decoder job id -> resolve
  nextJob: 0,
  inFlight: 0,
  hooks: null,
  timing: { requested: [], segments: [] },  // each segment asked for and stored, when: for tests and benchmarks
  hashes: {},        // path -> SHA-256 of every file whole in the page, as received (digest.js)
  awaited: [],       // {g, resolve}: a sound's digest asked for before its clips were all in
  programLoading: true,  // until the program takes keys (clipsProgramLoaded)
};

function fetchPath(url) {
  return '/' + url;
}

// The program's count of frames arrived for group g.
function publishReady(g) {
  const group = clips.groups[g];
  if (!clips.program)
    return;
  const i32 = new Int32Array(clips.program.memory.buffer);
  Atomics.store(i32, (clips.program.groups >> 2) + g, group.ready);
  Atomics.notify(i32, (clips.program.groups >> 2) + g);
}

// The clip's memory in the program, made on first need, with its bytes after the last whole frame.
function clipMemory(clip) {
  if (clip.data)
    return clip.data;
  const data = clips.program.alloc(clip.size);
  if (!data)
    throw new Error('no memory left for ' + clip.path);
  clip.data = data;
  const memory = clips.program.memory;
  new Uint8Array(memory.buffer, clip.data + 4 * clip.frames, clip.tail.length).set(clip.tail);
  Atomics.store(new Int32Array(memory.buffer), (clips.program.clips >> 2) + 4 * clip.index, clip.data);
  return clip.data;
}

// Writes segment k of group g into the program's memory.
function writeSegment(g, k, parts) {
  const group = clips.groups[g];
  const begin = k ? group.segments[k - 1].end : 0;
  group.clips.forEach((clip, i) => {
    if (!parts[i].length)
      return;
    const at = clipMemory(clip) + 4 * begin;
    new Int16Array(clips.program.memory.buffer, at, parts[i].length).set(parts[i]);
  });
}

// Segments are taken in order: a sound's frames arrived are those of its first segments, all in.
function store(g, k, parts) {
  const group = clips.groups[g];
  group.decoded[k] = parts;
  while (group.decoded[group.done]) {
    if (!clips.program || clips.failed)
      return;  // kept until the program is there
    try {
      writeSegment(g, group.done, group.decoded[group.done]);
    } catch (e) {
      clips.failed = true;  // the program waits for the rest of this sound; loading stops
      clips.hooks.complain('Cannot load more of the test in this browser (' + e.message + '): reload the page.');
      settleAwaited();
      return;
    }
    group.decoded[group.done] = null;
    group.ready = group.segments[group.done].end;
    group.done++;
    clips.timing.segments.push({ group: g, segment: group.done - 1, at: Date.now() });
    publishReady(g);
  }
  showProgress();
}

// The sounds (their groups) in the listener's order: the test's "order" where the server gives
// each listener one, else the folder's.
function soundOrder() {
  if (!clips.order) {
    const byName = new Map(clips.groups.slice(1).map((g, i) => [g.name, i + 1]));
    clips.order = (clips.listenerOrder || []).map((name) => byName.get(name)).filter((g) => g !== undefined);
    if (clips.order.length !== clips.groups.length - 1)
      clips.order = clips.groups.slice(1).map((g, i) => i + 1);
  }
  return clips.order;
}

// The sound the listener reaches: the one the program read last, else the listener's first.
function reading() {
  const i32 = clips.program && new Int32Array(clips.program.memory.buffer);
  const read = i32 ? Atomics.load(i32, clips.program.state >> 2) : -1;
  return read >= 1 ? read : soundOrder()[0];
}

// Reads of the program that have waited for frames, for tests.
function clipWaits() {
  return clips.program ? Atomics.load(new Int32Array(clips.program.memory.buffer), (clips.program.state >> 2) + 2) : 0;
}

function showProgress() {
  const group = clips.groups[reading()];
  if (group)
    clips.hooks.progress(group.ready / RATE, group.frames / RATE, group.name);
}

// While the program loads and starts, only the cues, the first segment of the first sound and the
// sounds of logs that wait for their digest: the program's own files, its loading (compiling, its
// workers) and its start-up then have the link and the processor to themselves. (On a slow link
// the first segment comes after the program has started, and nothing waits for this.)
function nextSegment() {
  if (clips.failed)
    return null;
  const current = reading(), order = soundOrder();
  const awaited = clips.awaited.map((a) => a.g);
  for (const g of [0, current, ...awaited, order[order.indexOf(current) + 1]]) {
    const group = clips.groups[g];
    if (clips.programLoading && g !== 0 && !awaited.includes(g) && (g !== current || (group && group.next > 0)))
      continue;
    if (group && group.next < group.segments.length) {
      clips.timing.requested.push({ group: g, segment: group.next, at: Date.now() });
      return { g, k: group.next++ };
    }
  }
  return null;
}

// Segment k of group g, decoded (and hashed in order) by the decoder's worker.
function decode(buffer, g, k) {
  const group = clips.groups[g];
  return new Promise((resolve, reject) => {
    const id = clips.nextJob++;
    clips.jobs.set(id, { resolve, reject });
    clips.worker.postMessage({ id, buffer, group: g, segment: k, segments: group.segments.length,
                               tails: group.clips.map((c) => c.tail) }, [buffer]);
  });
}

async function loadSegment({ g, k }) {
  const url = clips.groups[g].segments[k].url;
  for (let tries = 0; ; tries++) {
    try {
      const answer = await fetch(fetchPath(url));
      if (!answer.ok)
        throw new Error('cannot load ' + url + ' (' + answer.status + ')');
      const { parts, hashes } = await decode(await answer.arrayBuffer(), g, k);
      if (hashes) {
        clips.groups[g].clips.forEach((clip, i) => { clips.hashes[clip.path] = hashes[i]; });
        settleAwaited();
      }
      store(g, k, parts);
      return;
    } catch (e) {
      clips.hooks.complain(e.message + '; trying again');
      await new Promise((r) => setTimeout(r, 1000 * Math.min(8, 2 ** tries)));
    }
  }
}

function pump() {
  while (clips.inFlight < AT_ONCE) {
    const job = nextSegment();
    if (!job)
      return;
    clips.inFlight++;
    loadSegment(job).finally(() => {
      clips.inFlight--;
      pump();
    });
  }
}

// At the url the server gives: config.txt's names the listener, for a server that gives each
// listener the sounds in an order of their own (earbench-serve --shuffle-sounds).
async function loadWhole(f) {
  const url = f.url ? '/' + f.url : '/files/' + f.path.split('/').map(encodeURIComponent).join('/');
  const answer = await fetch(url, f.path === 'config.txt' ? { cache: 'no-store' } : {});
  if (!answer.ok)
    throw new Error('cannot load ' + f.path + ' (' + answer.status + ')');
  return new Uint8Array(await answer.arrayBuffer());
}

function hexBytes(hex) {
  const bytes = new Uint8Array(hex.length / 2);
  for (let i = 0; i < bytes.length; i++)
    bytes[i] = parseInt(hex.substr(2 * i, 2), 16);
  return bytes;
}

// The decoder's worker starts with the page, so that it is ready when the first segment comes.
function startDecoder() {
  clips.worker = new Worker('/app/' + ((window.EARBENCH_ASSETS || {})['flac.js'] || 'flac.js'));
  clips.worker.onmessage = (e) => {
    const job = clips.jobs.get(e.data.id);
    clips.jobs.delete(e.data.id);
    if (e.data.error)
      job.reject(new Error(e.data.error));
    else
      job.resolve(e.data);
  };
  clips.worker.postMessage({ digest: '/app/' + ((window.EARBENCH_ASSETS || {})['digest.js'] || 'digest.js') });
}
startDecoder();

// Starts loading the clips and resolves to the other files (path -> Uint8Array), which the
// program needs before it starts. hooks: progress(seconds, of, sound), complain(text).
async function loadClips(test, hooks) {
  clips.hooks = hooks;
  clips.listenerOrder = test.order;
  const streamed = new Set();
  (test.groups || []).forEach((group, g) => {
    const entry = { name: group.name, frames: group.frames, segments: group.segments, clips: [],
                    next: 0, done: 0, ready: 0, decoded: [] };
    for (const c of group.clips) {
      const clip = { path: c.path, frames: c.frames, size: 4 * c.frames + c.tail.length / 2, group: g,
                     tail: hexBytes(c.tail), data: 0, index: clips.list.length };
      clips.list.push(clip);
      entry.clips.push(clip);
      streamed.add(c.path);
    }
    clips.groups.push(entry);
    if (!group.segments.length)  // clips without a whole frame: their bytes came with the manifest
      entry.clips.forEach((clip) => { clips.hashes[clip.path] = sha256Hex(clip.tail); });
  });
  setInterval(() => { pump(); showProgress(); }, 50);
  pump();
  const files = {};
  await Promise.all(test.files.filter((f) => !streamed.has(f.path)).map(async (f) => {
    files[f.path] = await loadWhole(f);
    clips.hashes[f.path] = sha256Hex(files[f.path]);
  }));
  return files;
}

// The digest that goes with a log of SOUND: that of the sound's clips as received (digest.js), once
// all of them are in; until then null, as a digest of part of them would match no folder's. The
// cues and the other sounds stay out, so that a log is never held up by sounds still loading and
// says only whether the clips it judged were the prepared ones.
function soundDigest(sound) {
  const g = soundGroup(sound);
  if (g < 0)
    return null;
  const hashes = {};
  for (const clip of clips.groups[g].clips) {
    if (!clips.hashes[clip.path])
      return null;
    hashes[clip.path] = clips.hashes[clip.path];
  }
  return clipsDigest(hashes);
}

function soundGroup(sound) {
  return clips.groups.findIndex((group, g) => g > 0 && group.name === sound && group.clips.length);
}

// Resolves to soundDigest(sound) once the sound's clips are all in, loading them before the next
// sound's if the listener has gone on; to null for a sound the test does not have, or when this
// browser can load no more.
function soundDigestWhenIn(sound) {
  const g = soundGroup(sound);
  if (g < 0 || soundDigest(sound) || clips.failed)
    return Promise.resolve(soundDigest(sound));
  return new Promise((resolve) => {
    clips.awaited.push({ g, resolve });
    pump();
  });
}

function settleAwaited() {
  clips.awaited = clips.awaited.filter(({ g, resolve }) => {
    const digest = soundDigest(clips.groups[g].name);
    if (!digest && !clips.failed)
      return true;
    resolve(digest);
    return false;
  });
}

// What the program's start-up takes (Module.webClipList).
function clipList() {
  return { groups: clips.groups.length, clips: clips.list.map((c) => ({ path: c.path, size: c.size, group: c.group })) };
}

// The program tells where the records lie (Module.webClipsAt); what is in already goes in.
function clipsAttach(at, alloc, memory) {
  clips.program = { groups: at.groups, clips: at.clips, state: at.state, alloc, memory };
  clips.groups.forEach((group, g) => store(g, group.done, group.decoded[group.done]));
}

// The program has started (it may still wait for Start): the clips load at full pace from now on.
function clipsProgramLoaded() {
  clips.programLoading = false;
  if (clips.hooks)  // loading has begun (loadClips)
    pump();
}

// The files under /test, with the folders on their paths (the clips' too).
function putClips(FS, files) {
  FS.mkdir('/test');
  const paths = Object.keys(files).concat(clips.list.map((c) => c.path));
  for (const path of paths) {
    const parts = path.split('/');
    for (let i = 1; i < parts.length; i++) {
      const dir = '/test/' + parts.slice(0, i).join('/');
      if (!FS.analyzePath(dir).exists)
        FS.mkdir(dir);
    }
  }
  for (const [path, bytes] of Object.entries(files))
    FS.writeFile('/test/' + path, bytes);
}
