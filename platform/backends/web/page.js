// The page of the web backend (platform/backends/web/backend.cpp): loads the test that earbench-serve
// serves, runs the program as WebAssembly, draws its text screen as the sdl window does, turns keys
// and gamepads into button events, plays the sound through an AudioWorklet, and sends each saved
// log home, keeping it and trying again until the server has it.
//
// Query: ?virtual=1&frames=N&clock=SECONDS runs in virtual time, each pass granted by
// window.earbench.stepTo (tests); ?probe=1 reports the left channel's changes at the worklet;
// ?device=FRAMES keeps that many frames ahead of the worklet (default 512).
'use strict';

// The keys, the gamepad's buttons and the symbols come from the platform's key table, which the
// program hands over when it starts (keys below); the legend and the steps are the program's own.
const WIDTH = 480, HEIGHT = 272;
const SYMBOLS = [null, ['\u25a1', '#ff80c0'], ['\u25b3', '#40e0a0'], ['\u2715', '#80a0ff'], ['\u25cb', '#ff6060']];
const KEY_MARK = '\x0e', KEY_MARK_END = '\x0f';

const query = new URLSearchParams(location.search);
const virtualTime = query.get('virtual') === '1';
const $ = (id) => document.getElementById(id);

let test = null;          // /api/test
let files = null;         // path -> Uint8Array, once all are in
let shared = null;        // the backend's shared record
let i32 = null;
let audio = null;         // { context, node }
let audioContext = null;  // made before the worklet is there (a log may be sent in between)
let started = false;
let answersUnsaved = false;
let shownVersion = -1;
let image = null;
let keys = null;          // the key table by label: { button, key, pad, symbol, name, quits, legendPage }
let directions = 0;       // the buttons that a held key repeats
const waitingKeys = [];   // keys pressed before the program was there: { label, down, repeat }
const lastDown = new Map();  // button -> the event slot of its latest press
let keysWork = false;     // the program reads the controller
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

// Calls manifestIn once the test's description is in, so that the program loads meanwhile.
async function loadTest(manifestIn) {
  const answer = await fetch('/api/test?listener=' + listenerId(), { cache: 'no-store' });
  if (!answer.ok)
    throw new Error('the server has no test (' + answer.status + ')');
  test = inListenersOrder(await answer.json());
  document.title = test.title + ' \u2014 earbench';
  $('title').textContent = test.title;
  showSounds();
  showIntroduction();
  timing.manifest = Date.now();
  const other = loadClips(test, { progress: clipProgress, complain });
  manifestIn();
  files = await other;
  timing.filesLoaded = Date.now();
  progress(1, 1);
}

// How much of the sound the listener is at has arrived, in seconds of audio.
function clipProgress(seconds, of, sound) {
  const bar = $('progress');
  bar.max = of || 1;
  bar.value = seconds;
  bar.title = sound + ': ' + seconds.toFixed(1) + ' of ' + of.toFixed(1) + ' s loaded';
}

// The page's own files under the names the build gave them (with a hash of their content, which
// the server lets browsers keep), from the table the build wrote into index.html.
function asset(name) {
  return '/app/' + ((window.EARBENCH_ASSETS || {})[name] || name);
}

function progress(done, total) {
  const bar = $('progress');
  bar.max = total || 1;
  bar.value = done;
  if (test && test.closed)
    status('The test is closed.');
  else if (!started)
    status(done < total ? 'Loading the clips: ' + Math.floor((100 * done) / (total || 1)) + ' %'
                        : 'Ready: click Start.');
}

// ---- the listener ----

const LISTENER_KEY = 'earbench-listener', ALIAS_KEY = 'earbench-alias';
let pageListenerId = null;  // where the browser keeps nothing

// The listener's id, made once and kept in the browser, so that their logs are known as theirs and
// a server that shuffles the sounds gives them the same order when they come back.
function listenerId() {
  try {
    let id = localStorage.getItem(LISTENER_KEY);
    if (!/^[A-Za-z0-9_-]{1,64}$/.test(id || '')) {
      id = base64url(crypto.getRandomValues(new Uint8Array(16)));
      localStorage.setItem(LISTENER_KEY, id);
    }
    return id;
  } catch (e) {
    return pageListenerId || (pageListenerId = base64url(crypto.getRandomValues(new Uint8Array(16))));
  }
}

function base64url(bytes) {
  return btoa(String.fromCharCode(...bytes)).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

// The sounds in the order the server gives this listener ("order", earbench-serve --shuffle-sounds),
// as config.txt's url with their id lists them, so that the page lists them in that order (the
// loading follows it too, clips.js). The cues stay first.
function inListenersOrder(manifest) {
  if (!Array.isArray(manifest.order) || !manifest.groups)
    return manifest;
  const place = new Map(manifest.order.map((name, i) => [name, i]));
  const rank = (g) => (place.has(g.name) ? place.get(g.name) : -1);
  manifest.groups = manifest.groups.map((g, i) => ({ g, i }))
    .sort((a, b) => rank(a.g) - rank(b.g) || a.i - b.i).map((x) => x.g);
  return manifest;
}

// The name the browser gives itself, such as "Firefox 115" or "Chromium 120".
function browserName() {
  const brands = (navigator.userAgentData && navigator.userAgentData.brands) || [];
  const named = brands.filter((b) => !/not.?a.?brand/i.test(b.brand));
  const brand = named.find((b) => b.brand !== 'Chromium') || named[0];
  if (brand)
    return brand.brand + ' ' + brand.version;
  const ua = navigator.userAgent;
  for (const [pattern, name] of [[/Firefox\/(\d+)/, 'Firefox'], [/Edg\/(\d+)/, 'Edge'], [/Chrom(?:e|ium)\/(\d+)/, 'Chromium'],
                                 [/Version\/(\d+).*Safari/, 'Safari']]) {
    const m = ua.match(pattern);
    if (m)
      return name + ' ' + m[1];
  }
  return ua.slice(0, 200);
}

// The alias field, when the organiser asks for one; Start waits for it when it is required.
function aliasRequired() {
  return test && test.alias === 'required';
}

function aliasText() {
  return test && (test.alias === 'optional' || test.alias === 'required') ? $('alias').value.trim() : '';
}

function showAliasField() {
  if (!test || (test.alias !== 'optional' && test.alias !== 'required'))
    return;
  const field = $('alias');
  try {
    field.value = localStorage.getItem(ALIAS_KEY) || '';
  } catch (e) {
  }
  $('alias-label').textContent = aliasRequired() ? 'Your alias (the organiser asks for one):'
                                                 : 'Your alias, if you like (a name the organiser sees with your logs):';
  const changed = () => {
    try {
      localStorage.setItem(ALIAS_KEY, field.value.trim());
    } catch (e) {
    }
    $('start').disabled = started || (aliasRequired() && !aliasText());
  };
  field.addEventListener('input', changed);
  changed();
  $('alias-box').hidden = false;
}

// At most 100 bytes of UTF-8, as the server takes it, cut between characters.
function cutToBytes(text, most) {
  const utf8 = new TextEncoder();
  while (utf8.encode(text).length > most)
    text = [...text].slice(0, -1).join('');
  return text;
}

const DEFAULT_INTRODUCTION =
  'Use headphones if you can, in a quiet place. Set the volume once, at the first sound, to a level ' +
  'you like, and leave it there. Your answers are sent to the organiser of the test when the program ' +
  'saves them, with an id this browser keeps (not your name), the browser\u2019s name and its sound ' +
  'output. To withdraw, ask the organiser.';

// The organiser's introduction (the folder's introduction.txt) or a short default, before Start.
function showIntroduction() {
  const text = typeof test.introduction === 'string' && test.introduction.trim() ? test.introduction : DEFAULT_INTRODUCTION;
  $('introduction').textContent = text;
  $('introduction').dataset.source = text === DEFAULT_INTRODUCTION ? 'default' : 'organiser';
  $('introduction').hidden = false;
  $('start').hidden = started;  // shown with what it starts, so that it does not move under a pointer
  if (test.closed) {  // the organiser closed it: no log would be taken
    $('introduction').textContent = 'The organiser has closed this test: it takes no more answers. Thank you for coming.';
    $('introduction').dataset.source = 'closed';
    $('start').disabled = true;
    return;
  }
  showAliasField();
}

// What the page tells the server with a log (docs/web.md: the record's fields).
function senderHeaders(upload) {
  const headers = { 'X-Listener-Id': listenerId() };
  headers['X-Browser'] = encodeURIComponent(browserName().slice(0, 200));
  const alias = aliasText();
  if (alias)
    headers['X-Listener-Alias'] = encodeURIComponent(cutToBytes(alias, 100));
  if (audioContext) {
    headers['X-Audio-Sample-Rate'] = String(Math.round(audioContext.sampleRate));
    const latency = outputLatency();
    if (typeof latency === 'number' && latency >= 0 && latency <= 10)
      headers['X-Audio-Output-Latency'] = String(Math.round(latency * 1e6) / 1e6);
  }
  if (upload.digest)
    headers['X-Clips-Digest'] = upload.digest;
  return headers;
}

// The output latency the browser reports. Firefox is not asked: while its sound plays, its answer
// comes from the audio server while the page's thread holds a lock that the sound's own thread needs
// to deliver the next block, and the page froze for good at times (Firefox ESR 153, AudioWorklet).
function outputLatency() {
  return /Firefox\//.test(navigator.userAgent) ? undefined : audioContext.outputLatency;
}

// ---- the program ----

function programFile() {
  if (test.program === 'pairtrial')
    return 'pairtrial';
  return test.release === '2.3' ? 'earbench-2.3' : 'earbench';
}

// The program's script and its WebAssembly are fetched at once, the WebAssembly compiled as it arrives.
function loadProgram(name, ready, wasmIn) {
  const compiled = compile(asset(name + '.wasm'));
  const args = ['--backend', virtualTime ? 'web-virtual' : 'web'];
  if (query.get('clock'))
    args.push('--clock', query.get('clock'));
  if (virtualTime)
    args.push('--frames', query.get('frames') || '2147483647');
  args.push('/test');
  window.Module = {
    thisProgram: name,
    arguments: args,
    locateFile: (path) => asset(path),
    mainScriptUrlOrBlob: asset(name + '.js'),
    print: (text) => console.log(text),
    printErr: (text) => { console.warn(text); complain(text); },
    // Moments on the way to main, for the benchmark: each change of the runtime's waits (the
    // WebAssembly and the workers, the test's files), the runtime made.
    monitorRunDependencies: (left) => { (timing.waits = timing.waits || []).push({ left, at: Date.now() }); },
    instantiateWasm: (imports, receiveInstance) => {
      compiled.then((module) => WebAssembly.instantiate(module, imports).then((instance) => {
        receiveInstance(instance, module);  // the workers load it from here on
        timing.compiled = Date.now();
        wasmIn();
      })).catch((e) => complain('Cannot load the program: ' + e.message + '. Reload the page.'));
      return {};
    },
    onRuntimeInitialized: () => { timing.runtime = Date.now(); },
    preRun: [() => {
      timing.preRun = Date.now();
      setTimeout(clipsProgramLoaded, 3000);  // should the program never take keys
      Module.addRunDependency('test files');
      ready.then(() => {
        Module.webClipList = clipList();
        putFiles(Module.FS);
        Module.removeRunDependency('test files');
      });
    }],
    webShared: attach,
    webClipsAt: (at) => clipsAttach(at, (bytes) => Module._web_clip_memory(bytes), Module.wasmMemory),
  };
  // The program's exit ends the runtime by throwing on this thread; the backend has shown the end.
  addEventListener('error', (e) => {
    if (e.error && e.error.name === 'ExitStatus')
      e.preventDefault();
  });
  const script = document.createElement('script');
  script.src = asset(name + '.js');
  timing.program = Date.now();
  document.body.appendChild(script);
}

// The program's WebAssembly, compiled as it arrives (a host that sends it with another type than
// application/wasm gets it compiled whole).
async function compile(url) {
  const answer = fetch(url, { credentials: 'same-origin' });
  try {
    return await WebAssembly.compileStreaming(answer);
  } catch (e) {
    const bytes = await (await fetch(url, { credentials: 'same-origin' })).arrayBuffer();
    return WebAssembly.compile(bytes);
  }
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
  showKeysAndSteps(s);
  for (const k of waitingKeys.splice(0))
    giveKey(k.label, k.down, k.repeat);
  handOverSound();
  requestAnimationFrame(draw);
}

// The key table, the legend and the steps: the program's own, from the program as it starts or
// before that from the same texts made at build time (PROGRAM.texts.json).
function showKeysAndSteps(texts) {
  keys = new Map(texts.keys.map((k) => [k.key, k]));
  directions = 0;
  for (const k of texts.keys)
    if (['Up', 'Down', 'Left', 'Right'].includes(k.key))
      directions |= k.button;
  showProgramText($('legend'), texts.legend);
  showProgramText($('steps'), texts.steps, true);
  showButtons();
}

async function showTexts() {
  try {
    const answer = await fetch('/app/' + programFile() + '.texts.json');
    if (answer.ok && !shared)
      showKeysAndSteps(await answer.json());
  } catch (e) {  // the program gives them when it starts
  }
}

// The program's legend or steps as it wrote them, each line as a row of cells (the window's columns,
// which a narrow page wraps whole); each key it names marked with its label, so that a reader sees it
// and a test can press it. A cell naming F1, the window's own key for its legend pages, is left out:
// the page shows keys and steps side by side.
function showProgramText(box, text, paragraphs) {
  const windowKeys = [...keys.values()].filter((k) => k.legendPage).map((k) => k.key);
  box.textContent = '';
  let lines = text.replace(/\n$/, '').split('\n');
  if (paragraphs)
    lines = joinParagraphs(lines);
  for (const line of lines) {
    const cells = line.split(/ {3,}/).filter((c) => !windowKeys.some((k) => c.includes(KEY_MARK + k + KEY_MARK_END)));
    if (!cells.length || !cells.join('').trim())
      continue;
    const row = document.createElement('div');
    row.className = cells.length > 1 ? 'line columns' : 'line';
    for (const cell of cells) {
      const part = document.createElement('span');
      part.className = 'cell';
      showMarked(part, cell);
      row.appendChild(part);
    }
    box.appendChild(row);
  }
}

// The steps' lines, broken for the window's 68 columns, joined again where a line goes on with the
// one before: all but the title and the numbered steps, so that the page wraps them to its width.
function joinParagraphs(lines) {
  const joined = [];
  for (const [i, line] of lines.entries()) {
    if (i < 2 || /^\d /.test(line))
      joined.push(line);
    else
      joined[joined.length - 1] += ' ' + line.trim();
  }
  return joined;
}

function showMarked(into, text) {
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === KEY_MARK) {
      const end = text.indexOf(KEY_MARK_END, i);
      const label = text.slice(i + 1, end);
      const kbd = document.createElement('kbd');
      kbd.textContent = label;
      kbd.dataset.key = label;
      kbd.dataset.press = keyboardKey(label);
      into.appendChild(kbd);
      i = end;
      continue;
    }
    const symbol = SYMBOLS[c.charCodeAt(0)];
    if (symbol) {
      const span = document.createElement('span');
      span.className = 'symbol';
      span.textContent = symbol[0];
      span.style.color = symbol[1];
      into.appendChild(span);
    } else {
      into.appendChild(document.createTextNode(c));
    }
  }
}

// On-screen buttons for a finger, one for every key of the table but the window's F1: each touch is
// one press, held while the finger stays.
function showButtons() {
  const box = $('buttons');
  box.textContent = '';
  for (const k of keys.values()) {
    if (k.legendPage)
      continue;
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'pad-button';
    button.dataset.key = k.key;
    const symbol = SYMBOLS[k.symbol];
    button.innerHTML = (symbol ? `<span class="symbol" style="color:${symbol[1]}">${symbol[0]}</span> ` : '') +
      `<b></b><small></small>`;
    button.querySelector('b').textContent = k.key;
    button.querySelector('small').textContent = k.quits ? 'quit' : k.name;
    button.addEventListener('pointerdown', (e) => {
      e.preventDefault();
      if (!started || endedOnce)
        return;
      button.setPointerCapture(e.pointerId);
      button.classList.add('down');
      pressLabel(k.key, true, false);
    });
    const lift = (e) => {
      if (!button.classList.contains('down'))
        return;
      e.preventDefault();
      button.classList.remove('down');
      pressLabel(k.key, false, false);
    };
    button.addEventListener('pointerup', lift);
    button.addEventListener('pointercancel', lift);
    button.addEventListener('contextmenu', (e) => e.preventDefault());
    box.appendChild(button);
  }
  box.hidden = false;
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
  if (!keysWork && Atomics.load(i32, shared.keysTaken >> 2)) {
    keysWork = true;
    timing.keysWork = Date.now();
    clipsProgramLoaded();
    if (started)
      running();
  }
  const asked = !!Atomics.load(i32, shared.quitAsked >> 2);
  if ($('question').hidden === asked) {
    $('question').textContent = shared.quitQuestion;
    $('question').hidden = !asked;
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

// The largest whole scale, up to three, that leaves room for the legend beside the screen; on a screen narrower than the handheld's (a phone), the page's width less its margins.
function scaleScreen() {
  const room = document.documentElement.clientWidth - 32;
  const scale = room < WIDTH ? room / WIDTH : Math.max(1, Math.min(3, Math.floor((innerWidth - 460) / WIDTH)));
  $('screen').style.width = WIDTH * scale + 'px';
  $('screen').style.height = HEIGHT * scale + 'px';
  $('screen').style.imageRendering = scale < 1 ? 'auto' : 'pixelated';  // shrunk, every pixel counts a little
}

let endedOnce = false;
let resolveEnded;
const programEnded = new Promise((resolve) => { resolveEnded = resolve; });
function ended() {
  if (endedOnce)
    return;
  endedOnce = true;
  $('question').hidden = true;
  $('buttons').hidden = true;
  status('The program has ended.' + (uploads.length ? ' Your logs are listed below.' : '') +
         ' Reload the page to start again.');
  // The worklet's last report may still be on its way.
  setTimeout(() => resolveEnded(), 200);
}

// ---- input ----

function sendEvent(event) {
  if (!shared || endedOnce)
    return false;
  const written = Atomics.load(i32, shared.eventsWritten >> 2);
  const read = Atomics.load(i32, shared.eventsRead >> 2);
  if (((written - read) | 0) >= shared.eventSlots) {
    complain('Too many keys at once: a key was dropped.');
    return false;
  }
  i32[(shared.events >> 2) + ((written >>> 0) % shared.eventSlots)] = event;
  Atomics.store(i32, shared.eventsWritten >> 2, (written + 1) | 0);
  return true;
}

function sendButton(button, down) {
  const slot = Atomics.load(i32, shared.eventsWritten >> 2);
  if (!sendEvent(button | (down ? shared.eventDown : 0)) || !down)
    return;
  lastDown.set(button, slot);
  answersUnsaved = true;
  keyTimes.push(Date.now());
}

// A press of this button still waits for the program.
function pressWaiting(button) {
  const slot = lastDown.get(button);
  return slot !== undefined && ((slot - Atomics.load(i32, shared.eventsRead >> 2)) | 0) >= 0;
}

// A key by its label in the key table: down, up, or the system's repeat of a held key, which only
// a direction takes (a release for a pass, then a press) and never while its last press still waits.
function giveKey(label, down, repeat) {
  const k = keys.get(label);
  if (!k) {
    if (down && !repeat && Atomics.load(i32, shared.quitAsked >> 2))
      sendEvent(shared.eventDown);  // any other key answers the question: go on
    return;
  }
  if (k.quits) {
    if (down && !repeat)
      sendEvent(shared.eventQuit);
    return;
  }
  if (!k.button)
    return;
  if (!repeat) {
    sendButton(k.button, down);
  } else if ((k.button & directions) && !pressWaiting(k.button)) {
    sendButton(k.button, false);
    sendButton(k.button, true);
  }
}

// Before the program is there, keys wait in order; a repeat is dropped while a press of that key
// waits.
function pressLabel(label, down, repeat) {
  if (shared) {
    giveKey(label, down, repeat);
    return;
  }
  if (repeat && waitingKeys.some((k) => k.label === label && k.down))
    return;
  waitingKeys.push({ label, down, repeat });
}

// The label of the key table that a keyboard event names: letters in capitals, the arrows by their
// direction, Escape as the legends write it.
function keyLabel(e) {
  if (e.ctrlKey || e.altKey || e.metaKey)
    return null;
  if (e.key.length === 1)
    return e.key === ' ' ? null : e.key.toUpperCase();
  if (e.key.startsWith('Arrow'))
    return e.key.slice(5);
  if (e.key === 'Escape')
    return 'Esc';
  if (e.key === 'Tab' || e.key === 'Shift' || /^F\d+$/.test(e.key))
    return null;
  return e.key;
}

// The keyboard's name (KeyboardEvent.key) of a key of the table: what keyLabel reads back.
function keyboardKey(label) {
  if (label.length === 1)
    return label.toLowerCase();
  if (['Up', 'Down', 'Left', 'Right'].includes(label))
    return 'Arrow' + label;
  return label === 'Esc' ? 'Escape' : label;
}

function onKey(e) {
  if (!started || endedOnce)
    return;
  const label = keyLabel(e);
  if (!label || (keys && !keys.has(label) && !(shared && Atomics.load(i32, shared.quitAsked >> 2))))
    return;
  e.preventDefault();
  pressLabel(label, e.type === 'keydown', e.type === 'keydown' && e.repeat);
}

const padHeld = new Map();
function pollPads() {
  if (!started || !shared || !navigator.getGamepads)  // a pad held before the program starts is read once it has
    return;
  for (const pad of navigator.getGamepads()) {
    if (!pad)
      continue;
    let word = 0;
    for (const k of keys.values())
      if (k.pad >= 0 && pad.buttons[k.pad] && pad.buttons[k.pad].pressed)
        word |= k.button;
    const before = padHeld.get(pad.index) || 0;
    for (const k of keys.values()) {
      const bit = k.button;
      if (!bit)
        continue;
      if ((word & bit) && !(before & bit))
        sendButton(bit, true);
      else if (!(word & bit) && (before & bit))
        sendButton(bit, false);
    }
    padHeld.set(pad.index, word);
  }
}

// ---- sound ----

// The sound is made before Start: making an AudioContext holds the page's thread (0.2 to 0.3 s in a
// fresh headless Chromium on two cores, while the browser starts its sound service). Made before any
// click, a browser keeps it suspended; Start resumes it.
async function prepareAudio() {
  const context = audioContext = new AudioContext({ sampleRate: 44100, latencyHint: 'interactive' });
  timing.audioMade = Date.now();
  await context.audioWorklet.addModule(asset('worklet.js'));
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
  audio = { context, node, handedOver: false };
  if (started)
    startAudio();
  handOverSound();
}

// At Start, in the click (a browser resumes a context only after the listener's gesture), or once
// the sound is there when it comes later.
function startAudio() {
  if (!audio || audio.resumed)
    return;
  audio.resumed = true;
  audio.context.addEventListener('statechange', checkSound);
  audio.context.resume();
}

// The worklet gets the program's output ring once both are there, whichever comes first; until
// then the program's sound waits in the ring.
function handOverSound() {
  if (!audio || !shared || audio.handedOver)
    return;
  audio.handedOver = true;
  const s = shared;
  audio.node.port.postMessage({
    buffer: s.buffer, ring: s.ring, ringFrames: s.ringFrames, ringWritten: s.ringWritten,
    ringRead: s.ringRead, virtualTime: s.virtualTime, probe: query.get('probe') === '1',
  });
}

// Says on the page when the listener hears nothing: no sound at all, audio the browser keeps
// suspended, or an output that does not advance (no sound device).
let soundChecks = 0;
function checkSound() {
  const box = $('sound');
  let text = '';
  if (!audio) {
    text = 'No sound: this browser cannot play the test\u2019s sound here (' + (noSoundReason || 'no audio') +
           '). Check that a sound device is connected and allowed for this site, then reload the page.';
  } else if (audio.context.state === 'suspended') {
    text = 'No sound: the browser keeps the sound off (its audio is suspended). It may have no sound device, ' +
           'or sound may be blocked for this site. Click in the page; if it stays silent, connect speakers ' +
           'or headphones, allow sound for this site in the browser\u2019s settings, and reload the page.';
  } else if (audio.context.state === 'running' && soundChecks > 3 && audio.context.currentTime < 0.05) {
    text = 'No sound device: the browser plays nothing (it found no speakers or headphones). Connect one, ' +
           'then reload the page.';
  }
  box.textContent = text;
  box.hidden = !text;
  if (audio && audio.context.state === 'suspended')
    audio.context.resume();
  if (keysWork && !endedOnce && soundChecks++ < 8)
    setTimeout(checkSound, 500);
}
let noSoundReason = '';

// ---- logs home ----

const uploads = [];
const STORE = 'earbench-upload-';

function randomId() {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

// digest: of the log's sound's clips as this page received them, once they are all in (undefined
// until then); null where it cannot be known, for a log kept from an earlier visit without one.
function logWritten(name, bytes) {
  answersUnsaved = false;
  const upload = { id: randomId(), name, bytes: new Uint8Array(bytes), state: 'sending', stored: null, tries: 0,
                   digest: undefined };
  remember(upload);
  addUpload(upload);
}

// Kept in the browser until the server has it, so that a closed page sends it on its next visit.
function remember(upload) {
  try {
    localStorage.setItem(STORE + upload.id, JSON.stringify({
      name: upload.name, test: test.title, bytes: btoa(String.fromCharCode(...upload.bytes)),
      ...(upload.digest ? { digest: upload.digest } : {}),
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

// A log waits for the rest of its sound's clips, which come soon as they are the ones being played,
// so that its record can say whether they were the prepared ones.
async function send(upload) {
  if (upload.digest === undefined) {
    upload.state = 'holding';
    showUpload(upload, 'waiting for the rest of its sound to arrive\u2026');
    upload.digest = await soundDigestWhenIn(soundOfLog(upload.name));
    remember(upload);
    upload.state = 'sending';
  }
  upload.tries++;
  showUpload(upload, upload.tries === 1 ? 'sending to the organiser\u2026' : 'sending again\u2026');
  let answer;
  try {
    // An exported test (earbench-serve --export) names the server that takes its logs.
    answer = await fetch(typeof test.logs === 'string' ? test.logs : '/api/logs', {
      method: 'POST', body: upload.bytes, cache: 'no-store',
      headers: { ...senderHeaders(upload), 'Content-Type': 'text/plain', 'X-Upload-Id': upload.id },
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
    noteStored(upload.name, body.stored);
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

// ---- which sounds have a log with the organiser ----

// Kept in the browser per test, so that a reload or a later visit still shows them.
function storedKey() {
  return 'earbench-stored-' + test.release + '-' + test.title;
}

function storedLogs() {
  try {
    return JSON.parse(localStorage.getItem(storedKey())) || {};
  } catch (e) {
    return {};
  }
}

// The sound a log is of: its name is TESTNAME_SOUND_logN.txt.
function soundOfLog(name) {
  const prefix = test.title + '_';
  const m = name.startsWith(prefix) && name.slice(prefix.length).match(/^(.*)_log\d+\.txt$/);
  return m ? m[1] : null;
}

// The tester's sounds, as the server groups their clips for loading (the cues apart): those it serves.
function testSounds() {
  if (test.program !== 'earbench' || !test.groups)
    return [];
  return test.groups.filter((g) => !g.clips.every((c) => c.path.startsWith('syssound/'))).map((g) => g.name);
}

function noteStored(name, stored) {
  const sound = soundOfLog(name);
  if (!sound)
    return;
  const logs = storedLogs();
  logs[sound] = (logs[sound] || []).concat(stored);
  try {
    localStorage.setItem(storedKey(), JSON.stringify(logs));
  } catch (e) {
  }
  showSounds();
}

function showSounds() {
  const box = $('sounds');
  const sounds = testSounds();
  if (!sounds.length) {
    box.hidden = true;
    return;
  }
  const logs = storedLogs();
  const list = $('sound-list');
  list.textContent = '';
  for (const sound of sounds) {
    const item = document.createElement('li');
    item.dataset.sound = sound;
    item.dataset.stored = logs[sound] ? 'yes' : 'no';
    item.textContent = sound + ': ' + (logs[sound] ? 'the organiser has its log (' + logs[sound].join(', ') + ')'
                                                   : 'no log yet');
    list.appendChild(item);
  }
  const done = sounds.filter((sound) => logs[sound]).length;
  $('sounds-done').textContent = done === sounds.length
    ? 'Every sound has a log with the organiser: the test is finished. Thank you! You may close the page now, ' +
      'or take a sound again: its new log is kept beside the first.'
    : done + ' of ' + sounds.length + ' sounds have a log with the organiser.';
  $('sounds-done').dataset.finished = done === sounds.length ? 'yes' : 'no';
  box.hidden = false;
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
    addUpload({ id: key.slice(STORE.length), name: kept.name, bytes, state: 'sending', stored: null, tries: 0,
                digest: typeof kept.digest === 'string' ? kept.digest : null });
  }
}

// ---- the page ----

// Once Start is clicked and the program reads the keys.
function running() {
  status(virtualTime ? 'Running in virtual time.' : 'Running.');
  checkSound();
}

async function start(ready) {
  if (started)
    return;
  started = true;
  $('start').disabled = true;
  $('start').hidden = true;
  $('alias').readOnly = true;
  if (!files)
    status('Loading the clips\u2026');
  await ready;
  if (keysWork)
    running();
  else
    status('Starting the program\u2026');
  $('screen').focus();
}

// What the page needs from the browser, and what to do where it is missing: a page from another
// machine over plain http is no secure context, so the browser withholds shared memory and the
// audio worklet whatever the server sends; a page without its isolation headers gets no shared
// memory; an old browser lacks one of them.
function blockedReason() {
  const fix = ' Listener: ask the organiser for the https:// address of the test. Organiser: serve it over ' +
    'HTTPS (earbench-serve with a certificate, its own self-signed one, or behind an HTTPS proxy: see ' +
    'docs/web.md); plain http works only in a browser on the server\u2019s own machine.';
  if (!window.isSecureContext)
    return 'This page was opened over plain http from another machine (' + location.host + '), which ' +
      'browsers do not count as secure: they keep from it the shared memory and the sound processing that ' +
      'the test needs.' + fix;
  const missing = [];
  if (typeof WebAssembly !== 'object')
    missing.push('WebAssembly');
  if (typeof AudioWorkletNode !== 'function')
    missing.push('AudioWorklet');
  if (typeof Atomics !== 'object')
    missing.push('Atomics');
  if (typeof crossOriginIsolated === 'undefined')  // from before browsers isolated pages
    missing.push('SharedArrayBuffer');
  if (missing.length)
    return 'This browser is too old for the test: it lacks ' + missing.join(', ') +
      '. Listener: open the same address in a current Chrome, Edge, Firefox or Safari.';
  if (!crossOriginIsolated || typeof SharedArrayBuffer !== 'function')
    return 'This page arrived without its isolation headers (Cross-Origin-Opener-Policy and ' +
      'Cross-Origin-Embedder-Policy), so the browser gives it no shared memory: something between the ' +
      'server and the browser dropped them, or another server sent the page. Organiser: serve the test ' +
      'with earbench-serve, and keep these headers if a proxy passes it on (docs/web.md).';
  return '';
}

function showBlocked(text) {
  $('blocked').textContent = text;
  $('blocked').hidden = false;
  $('start').hidden = true;
  $('progress').hidden = true;
  status('The test cannot run in this page.');
}

function main() {
  timing.page = Date.now();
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
    keysWork: () => keysWork,
    // Key events the program has not taken yet, also those waiting for it to start.
    keysWaiting: () => waitingKeys.length + (shared ? (Atomics.load(i32, shared.eventsWritten >> 2) -
                                                       Atomics.load(i32, shared.eventsRead >> 2)) | 0 : 0),
    screen: () => screenText(),
    audio: () => ({ frames: audioState.frames, fnv: audioState.fnv }),
    probes: () => audioState.probes,
    underruns: () => audioState.underruns,
    keyTimes: () => keyTimes,
    timing: () => timing,
    clips: () => ({ ...clips.timing, waits: clipWaits() }),
    uploads: () => uploads.map((u) => ({ name: u.name, state: u.state, stored: u.stored, digest: u.digest })),
    soundDigest: (sound) => (test ? soundDigest(sound) : null),
  };
  const blocked = blockedReason();
  if (blocked) {
    showBlocked(blocked);
    return;
  }
  // The program loads from the page's start where the page names it (the server writes its name
  // in), else once the test's description is in, and runs as soon as its files are in, before Start:
  // it gets no key before Start, and its sound waits in the ring for the worklet, which Start lets
  // play. So Start brings the sound at once rather than the program's start-up.
  let manifestIn;
  const manifest = new Promise((resolve) => { manifestIn = resolve; });
  const ready = loadTest(manifestIn);
  // The sound is made once the program's WebAssembly is in, while the workers load it: making it
  // holds this thread until the browser's sound system runs (docs/performance.md).
  let wasmIn;
  new Promise((resolve) => { wasmIn = resolve; }).then(prepareAudio).catch((e) => {
    audio = audioContext = null;
    noSoundReason = e.message;
  });
  const named = document.querySelector('meta[name="earbench-program"]');
  if (named)
    loadProgram(named.content, ready, wasmIn);
  manifest.then(() => {
    resendKept();
    showTexts();
    if (!named)
      loadProgram(programFile(), ready, wasmIn);
    else if (named.content !== programFile())
      complain('This page runs ' + named.content + ' but the test is for ' + programFile() + ': reload the page.');
  });
  ready.catch((e) => status('Cannot start: ' + e.message));
  $('start').addEventListener('click', () => {
    if (started)
      return;
    timing.clicked = Date.now();
    startAudio();
    start(ready);
  });
}

main();
