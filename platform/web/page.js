// The page of the web backend (platform/backend_web.cpp): loads the test that earbench-serve
// serves, runs the program as WebAssembly, draws its text screen as the sdl window does, turns keys
// and gamepads into button events, plays the sound through an AudioWorklet, and sends each saved
// log home, keeping it and trying again until the server has it.
//
// Query: ?virtual=1&frames=N&clock=SECONDS runs in virtual time, each pass granted by
// window.earbench.stepTo (tests); ?probe=1 reports the left channel's changes at the worklet;
// ?device=FRAMES keeps that many frames ahead of the worklet (default 1024).
'use strict';

const BUTTONS = {
  square: 0x8000, triangle: 0x1000, cross: 0x4000, circle: 0x2000, start: 0x0008, select: 0x0001,
  l: 0x0100, r: 0x0200, up: 0x0010, down: 0x0040, left: 0x0080, right: 0x0020,
};
const DIRECTIONS = BUTTONS.up | BUTTONS.down | BUTTONS.left | BUTTONS.right;
// The keys of the window, by the character they type.
const KEYS = {
  a: BUTTONS.square, b: BUTTONS.triangle, x: BUTTONS.cross, y: BUTTONS.circle, Enter: BUTTONS.start,
  Backspace: BUTTONS.select, l: BUTTONS.l, r: BUTTONS.r, ArrowUp: BUTTONS.up, ArrowDown: BUTTONS.down,
  ArrowLeft: BUTTONS.left, ArrowRight: BUTTONS.right,
};
// A gamepad in the browser's standard layout, by position as the window maps it: face buttons
// south, east, west, north; shoulders; back and start; the pad.
const PAD = [BUTTONS.cross, BUTTONS.circle, BUTTONS.square, BUTTONS.triangle, BUTTONS.l, BUTTONS.r, 0, 0,
  BUTTONS.select, BUTTONS.start, 0, 0, BUTTONS.up, BUTTONS.down, BUTTONS.left, BUTTONS.right];
const WIDTH = 480, HEIGHT = 272;
const SYMBOLS = [null, ['\u25a1', '#ff80c0'], ['\u25b3', '#40e0a0'], ['\u2715', '#80a0ff'], ['\u25cb', '#ff6060']];

const query = new URLSearchParams(location.search);
const virtualTime = query.get('virtual') === '1';
const $ = (id) => document.getElementById(id);

let test = null;          // /api/test
let files = null;         // path -> Uint8Array, once all are in
let shared = null;        // the backend's shared record
let i32 = null;
let audio = null;         // { context, node }
let started = false;
let answersUnsaved = false;
let shownVersion = -1;
let image = null;
const audioState = { frames: 0, fnv: 0x811c9dc5 >>> 0, probes: [], underruns: 0 };
const timing = {};         // Date.now() of the moments on the way to the first sound
const keyTimes = [];      // Date.now() of each key press given to the program (probe)

function status(text) {
  $('status').textContent = text;
}

function complain(text) {
  const line = document.createElement('div');
  line.textContent = text;
  $('messages').appendChild(line);
}

// ---- the test's files ----

async function loadTest() {
  const answer = await fetch('/api/test', { cache: 'no-store' });
  if (!answer.ok)
    throw new Error('the server has no test (' + answer.status + ')');
  test = await answer.json();
  document.title = test.title + ' \u2014 earbench';
  $('title').textContent = test.title;
  showSteps();
  files = await loadClips(test.files, progress);
  timing.filesLoaded = Date.now();
}

function progress(done, total) {
  const bar = $('progress');
  bar.max = total || 1;
  bar.value = done;
  if (!started)
    status(done < total ? 'Loading the clips: ' + Math.floor((100 * done) / (total || 1)) + ' %'
                        : 'Ready: click Start.');
}

// ---- the program ----

function programFile() {
  if (test.program === 'pairtrial')
    return 'pairtrial';
  return test.release === '2.3' ? 'earbench-2.3' : 'earbench';
}

function loadProgram(ready) {
  const name = programFile();
  const args = ['--backend', virtualTime ? 'web-virtual' : 'web'];
  if (query.get('clock'))
    args.push('--clock', query.get('clock'));
  if (virtualTime)
    args.push('--frames', query.get('frames') || '2147483647');
  args.push('/test');
  window.Module = {
    thisProgram: name,
    arguments: args,
    locateFile: (path) => '/app/' + path,
    mainScriptUrlOrBlob: '/app/' + name + '.js',
    print: (text) => console.log(text),
    printErr: (text) => { console.warn(text); complain(text); },
    preRun: [() => {
      Module.addRunDependency('test files');
      ready.then(() => {
        putFiles(Module.FS);
        Module.removeRunDependency('test files');
      });
    }],
    webShared: attach,
  };
  // The program's exit ends the runtime by throwing on this thread; the backend has shown the end.
  addEventListener('error', (e) => {
    if (e.error && e.error.name === 'ExitStatus')
      e.preventDefault();
  });
  const script = document.createElement('script');
  script.src = '/app/' + name + '.js';
  document.body.appendChild(script);
}

// The test folder in the program's file system, and a watch on the files it writes: its logs.
function putFiles(FS) {
  putClips(FS, files);
  const open = FS.open, close = FS.close;
  FS.open = function (path, flags) {
    const stream = open.apply(this, arguments);
    const numeric = typeof flags === 'string' ? FS.modeStringToFlags(flags) : flags;
    if (numeric & 3)
      stream.earbenchWrites = true;
    return stream;
  };
  FS.close = function (stream) {
    const path = stream.path, wrote = stream.earbenchWrites;
    close.apply(this, arguments);
    if (wrote && FS.analyzePath(path).exists)
      logWritten(path.replace(/^.*\//, ''), FS.readFile(path));
  };
}

// Called by the backend at start-up, on this thread: where the shared record lies.
function attach(s) {
  shared = s;
  timing.started = Date.now();
  i32 = new Int32Array(s.buffer);
  if (query.get('device'))
    Atomics.store(i32, s.deviceFrames >> 2, Number(query.get('device')));
  const legend = $('legend');
  legend.textContent = '';
  for (const text of s.legend) {
    // The window's own keys (F1 for the legend, Escape to quit) are not the page's.
    const line = text.replace(/ *(F1  hide this legend|Esc  quit) */g, '');
    if (!line.trim())
      continue;
    // Two columns of 34 characters, each a cell here, so that a narrow page wraps them whole.
    const two = line.length > 34 && line.slice(30, 34).trim() === '';
    for (const column of two ? [line.slice(0, 34).trimEnd(), line.slice(34).trim()] : [line]) {
      const cell = document.createElement('div');
      if (!two)
        cell.style.gridColumn = '1 / -1';
      for (const c of column) {
        const symbol = SYMBOLS[c.charCodeAt(0)];
        if (symbol) {
          const span = document.createElement('span');
          span.textContent = symbol[0];
          span.style.color = symbol[1];
          cell.appendChild(span);
        } else {
          cell.appendChild(document.createTextNode(c));
        }
      }
      legend.appendChild(cell);
    }
  }
  if (audio)
    audio.node.port.postMessage({
      buffer: s.buffer, ring: s.ring, ringFrames: s.ringFrames, ringWritten: s.ringWritten,
      ringRead: s.ringRead, virtualTime: s.virtualTime, probe: query.get('probe') === '1',
    });
  requestAnimationFrame(draw);
}

// ---- the screen ----

function draw() {
  if (!shared)
    return;
  const version = Atomics.load(i32, shared.cellsVersion >> 2);
  if (version !== shownVersion) {
    shownVersion = version;
    const cells = new Uint8Array(shared.buffer, shared.cells, shared.rows * shared.cols);
    const font = new Uint8Array(shared.buffer, shared.font, 256 * shared.glyphHeight);
    const px = image.data;
    const w = shared.glyphWidth, h = shared.glyphHeight;
    for (let row = 0; row < shared.rows; row++) {
      for (let col = 0; col < shared.cols; col++) {
        const c = cells[row * shared.cols + col];
        for (let y = 0; y < h; y++) {
          const bits = font[c * h + y];
          let at = ((row * h + y) * WIDTH + col * w) * 4;
          for (let x = 0; x < w; x++, at += 4) {
            const v = (bits >> (w - 1 - x)) & 1 ? 255 : 0;
            px[at] = px[at + 1] = px[at + 2] = v;
            px[at + 3] = 255;
          }
        }
      }
    }
    $('screen').getContext('2d').putImageData(image, 0, 0);
  }
  if (Atomics.load(i32, shared.ended >> 2)) {
    ended();
    return;
  }
  requestAnimationFrame(draw);
}

function screenText() {
  const cells = new Uint8Array(shared.buffer, shared.cells, shared.rows * shared.cols);
  let text = '';
  for (let row = 0; row < shared.rows; row++)
    text += String.fromCharCode(...cells.slice(row * shared.cols, (row + 1) * shared.cols)) + '\n';
  return text;
}

// The largest whole scale, up to three, that leaves room for the legend beside the screen.
function scaleScreen() {
  const scale = Math.max(1, Math.min(3, Math.floor((innerWidth - 460) / WIDTH)));
  $('screen').style.width = WIDTH * scale + 'px';
  $('screen').style.height = HEIGHT * scale + 'px';
}

let endedOnce = false;
let resolveEnded;
const programEnded = new Promise((resolve) => { resolveEnded = resolve; });
function ended() {
  if (endedOnce)
    return;
  endedOnce = true;
  status('The program has ended.');
  // The worklet's last report may still be on its way.
  setTimeout(() => resolveEnded(), 200);
}

// ---- input ----

function sendEvent(button, down) {
  if (!shared || endedOnce)
    return;
  const written = Atomics.load(i32, shared.eventsWritten >> 2);
  const read = Atomics.load(i32, shared.eventsRead >> 2);
  if (((written - read) | 0) >= shared.eventSlots) {
    complain('Too many keys at once: a key was dropped.');
    return;
  }
  i32[(shared.events >> 2) + ((written >>> 0) % shared.eventSlots)] = button | (down ? 0x10000 : 0);
  Atomics.store(i32, shared.eventsWritten >> 2, (written + 1) | 0);
  if (down) {
    answersUnsaved = true;
    keyTimes.push(Date.now());
  }
}

function keyButton(e) {
  if (e.ctrlKey || e.altKey || e.metaKey)
    return 0;
  return KEYS[e.key.length === 1 ? e.key.toLowerCase() : e.key] || 0;
}

function onKey(e) {
  const button = keyButton(e);
  if (!button)
    return;
  e.preventDefault();
  if (!started)
    return;
  if (e.type === 'keyup')
    sendEvent(button, false);
  else if (!e.repeat)
    sendEvent(button, true);
  else if (button & DIRECTIONS) {  // a held direction repeats as the desktop repeats keys
    sendEvent(button, false);
    sendEvent(button, true);
  }
}

const padHeld = new Map();
function pollPads() {
  if (!started || !navigator.getGamepads)
    return;
  for (const pad of navigator.getGamepads()) {
    if (!pad)
      continue;
    let word = 0;
    pad.buttons.forEach((b, i) => { if (b.pressed && PAD[i]) word |= PAD[i]; });
    const before = padHeld.get(pad.index) || 0;
    for (const bit of Object.values(BUTTONS)) {
      if ((word & bit) && !(before & bit))
        sendEvent(bit, true);
      else if (!(word & bit) && (before & bit))
        sendEvent(bit, false);
    }
    padHeld.set(pad.index, word);
  }
}

// ---- sound ----

async function startAudio() {
  const context = new AudioContext({ sampleRate: 44100, latencyHint: 'interactive' });
  await context.audioWorklet.addModule('/app/worklet.js');
  const node = new AudioWorkletNode(context, 'earbench-output', { numberOfInputs: 0, outputChannelCount: [2] });
  node.connect(context.destination);
  node.port.onmessage = (e) => {
    const m = e.data;
    if (m.fnv !== undefined) {
      audioState.frames = m.frames;
      audioState.fnv = m.fnv;
    } else if (m.left !== undefined) {
      audioState.probes.push(m);
      audioState.underruns = m.underruns;
    }
  };
  audio = { context, node };
  context.resume();
}

// ---- logs home ----

const uploads = [];
const STORE = 'earbench-upload-';

function randomId() {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

function logWritten(name, bytes) {
  answersUnsaved = false;
  const upload = { id: randomId(), name, bytes: new Uint8Array(bytes), state: 'sending', stored: null, tries: 0 };
  remember(upload);
  addUpload(upload);
}

// Kept in the browser until the server has it, so that a closed page sends it on its next visit.
function remember(upload) {
  try {
    localStorage.setItem(STORE + upload.id, JSON.stringify({
      name: upload.name, test: test.title, bytes: btoa(String.fromCharCode(...upload.bytes)),
    }));
  } catch (e) {
    complain('This browser keeps no copy of the log (' + e.message + '): download it to be sure.');
  }
}

function addUpload(upload) {
  uploads.push(upload);
  const row = document.createElement('li');
  const link = document.createElement('a');
  link.href = URL.createObjectURL(new Blob([upload.bytes], { type: 'text/plain' }));
  link.download = upload.name;
  link.textContent = upload.name;
  const state = document.createElement('span');
  row.append(link, ' ', state);
  upload.row = state;
  $('logs').appendChild(row);
  send(upload);
}

function showUpload(upload, text) {
  upload.row.textContent = text;
  status(upload.name + ': ' + text);
}

async function send(upload) {
  upload.tries++;
  showUpload(upload, upload.tries === 1 ? 'sending to the organiser\u2026' : 'sending again\u2026');
  let answer;
  try {
    answer = await fetch('/api/logs', {
      method: 'POST', body: upload.bytes, cache: 'no-store',
      headers: { 'Content-Type': 'text/plain', 'X-Log-Name': upload.name, 'X-Upload-Id': upload.id },
    });
  } catch (e) {
    return retry(upload, 'not sent yet (no connection); trying again', 0);
  }
  let body = {};
  try {
    body = await answer.json();
  } catch (e) {
  }
  if (answer.status === 200 || answer.status === 201) {
    upload.state = 'stored';
    upload.stored = body.stored;
    localStorage.removeItem(STORE + upload.id);
    showUpload(upload, 'the organiser has it (stored as ' + body.stored + ')');
  } else if (answer.status === 429) {
    retry(upload, 'the server is busy; trying again', Number(answer.headers.get('Retry-After')) || 10);
  } else if (answer.status >= 500) {
    retry(upload, 'not sent yet (server error ' + answer.status + '); trying again', 0);
  } else {
    upload.state = 'refused';
    localStorage.removeItem(STORE + upload.id);
    showUpload(upload, 'refused by the server (' + answer.status + ': ' + (body.error || 'no reason') +
                       '): download it and send it to the organiser');
  }
}

function retry(upload, text, seconds) {
  upload.state = 'waiting';
  const wait = Math.max(seconds, Math.min(30, 2 ** Math.min(upload.tries, 5)));
  showUpload(upload, text + ' in ' + wait + ' s');
  clearTimeout(upload.timer);
  upload.timer = setTimeout(() => send(upload), wait * 1000);
}

// Logs of an earlier visit that the server did not confirm.
function resendKept() {
  for (let i = 0; i < localStorage.length; i++) {
    const key = localStorage.key(i);
    if (!key.startsWith(STORE))
      continue;
    const kept = JSON.parse(localStorage.getItem(key));
    if (kept.test !== test.title)
      continue;
    const bytes = Uint8Array.from(atob(kept.bytes), (c) => c.charCodeAt(0));
    addUpload({ id: key.slice(STORE.length), name: kept.name, bytes, state: 'sending', stored: null, tries: 0 });
  }
}

// ---- the page ----

function showSteps() {
  const steps = test.program === 'pairtrial' ? [
    'Click Start. The clips are loaded first; the sound starts with the program.',
    'Listen to A (the original) and B (the candidate), then to X and Y: one of them is B.',
    'Answer with R when you think the one playing is B; a block of twenty answers ends with a tally.',
    'L goes on to the next sound and candidate.',
  ] : [
    'Click Start. The clips are loaded first; the sound starts with the program.',
    'Pick a sound, then listen: A is the original, B the candidate; X and Y hide the original and B.',
    'Grade the one of X and Y that you hear as B with Up and Down; Left and Right change the column.',
    'In the testing room, answer with R which of X and Y is B.',
    'Back in the reference column, Enter saves the log. The page sends it to the organiser and says when it has arrived.',
  ];
  const list = $('steps');
  list.textContent = '';
  for (const s of steps) {
    const item = document.createElement('li');
    item.textContent = s;
    list.appendChild(item);
  }
}

async function start(ready) {
  if (started)
    return;
  started = true;
  $('start').disabled = true;
  $('start').hidden = true;
  try {
    await startAudio();
  } catch (e) {
    complain('No sound: ' + e.message);
  }
  if (!files)
    status('Loading the clips\u2026');
  await ready;
  status(virtualTime ? 'Running in virtual time.' : 'Running.');
  $('screen').focus();
}

function main() {
  image = new ImageData(WIDTH, HEIGHT);
  const ctx = $('screen').getContext('2d');
  ctx.fillStyle = '#000';
  ctx.fillRect(0, 0, WIDTH, HEIGHT);
  scaleScreen();
  addEventListener('resize', scaleScreen);
  addEventListener('keydown', onKey);
  addEventListener('keyup', onKey);
  setInterval(pollPads, 8);
  addEventListener('beforeunload', (e) => {
    if ((started && answersUnsaved && !endedOnce) || uploads.some((u) => u.state !== 'stored' && u.state !== 'refused')) {
      e.preventDefault();
      e.returnValue = '';
    }
  });
  if (!crossOriginIsolated)
    complain('This page is not cross-origin isolated: it needs earbench-serve to serve it.');
  let clicked;
  const click = new Promise((resolve) => { clicked = resolve; });
  const loading = loadTest();
  const ready = Promise.all([loading, click]);
  loading.then(() => {
    resendKept();
    loadProgram(ready);
  }).catch((e) => status('Cannot start: ' + e.message));
  $('start').addEventListener('click', () => { clicked(); start(ready); });
  window.earbench = {
    // Virtual time: lets the program run up to the start of pass `pass` and resolves there, before
    // the pass reads its input.
    stepTo: async (pass) => {
      while (!shared)
        await new Promise((r) => setTimeout(r, 5));
      Atomics.store(i32, shared.granted >> 2, pass - 1);
      Atomics.notify(i32, shared.granted >> 2);
      while (Atomics.load(i32, shared.passWaiting >> 2) !== pass && !Atomics.load(i32, shared.ended >> 2))
        await new Promise((r) => setTimeout(r, 0));
      return Atomics.load(i32, shared.passWaiting >> 2);
    },
    run: (pass) => { Atomics.store(i32, shared.granted >> 2, pass); Atomics.notify(i32, shared.granted >> 2); },
    ended: () => programEnded,
    started: () => shared !== null,
    screen: () => screenText(),
    audio: () => ({ frames: audioState.frames, fnv: audioState.fnv }),
    probes: () => audioState.probes,
    underruns: () => audioState.underruns,
    keyTimes: () => keyTimes,
    timing: () => timing,
    uploads: () => uploads.map((u) => ({ name: u.name, state: u.state, stored: u.stored })),
  };
}

main();
