// Benchmarks of the page in headless Chromium, against earbench-serve on 127.0.0.1 (not a test;
// docs/performance.md has the figures and what decides them):
// 1. From a key event in the page to the new clip's first frame at the worklet, as the window's
//    latency benchmark measures it: marked clips (left: the clip, right: the block's number on a
//    block's first frame, -1 elsewhere), presses of A and B in turn at random moments; on a quiet
//    machine and with two busy processes beside it.
// 2. From the navigation to the first sound (the first frame that is not silence, at the worklet)
//    for a test of three sounds of 30 s excerpts with 6 candidates, a fresh browser each time, with
//    Chromium's network emulation from the navigation on: Start is clicked as soon as it is there,
//    then L and A pressed at once (the page keeps them for the program). Median of three.
// 3. The floor under it: a page that only plays a tone, made the same way (median of five).
//   node tests/web/page_bench.mjs build/bin/earbench-serve [latency[:FRAMES]|first|floor]
// (latency:FRAMES keeps FRAMES ahead of the worklet instead of the page's default, quiet only)
// The first sound's median run is also told step by step (the page's moments, its program's
// workers). BENCH_LINKS=N measures only the first N links; BENCH_ASSETS=DIR serves another build of
// the page (earbench-serve --assets DIR), to compare two; BENCH_LONG=1 lists the tasks that held
// the page's thread for over 50 ms; BENCH_CLICK_AT=MS clicks Start no sooner than MS after the
// navigation, as a listener who reads the page first; BENCH_TRACE=FILE writes Chromium's own trace
// of the last page load to FILE (Tracing through the DevTools protocol, to the first sound; opened
// in Perfetto or chrome://tracing), which shows what each thread and process waits for (tracing
// slows the page by a few tenths of a second, so figures measured with it are not the benchmark's).
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, openPage, startServer } from './browser.mjs';

const serve = process.argv[2] || 'build/bin/earbench-serve';
const only = process.argv[3] || '';
const PRESSES = 120;
const LINKS = (process.env.BENCH_LINKS ? (l) => l.slice(0, Number(process.env.BENCH_LINKS)) : (l) => l)([
  { name: '127.0.0.1, no emulation' },
  { name: '20 Mbit/s, 40 ms', mbits: 20, latency: 40 },
  { name: '5 Mbit/s, 80 ms', mbits: 5, latency: 80 },
]);

function folderWith(encoders, sounds, clip) {
  const dir = mkdtempSync(join(tmpdir(), 'earbench-bench-'));
  mkdirSync(join(dir, 'syssound'));
  for (const cue of ['ok', 'ng', 'perari', 'pi', 'katakata', 'collision'])
    writeFileSync(join(dir, 'syssound', cue + '.raw'), Buffer.alloc(4096));
  writeFileSync(join(dir, 'config.txt'), '[testname]\nbench\n[criteria]\n9/10\n[encoders]\n' +
    encoders.map((e, i) => `${e}=${i ? '_' + e : ''}`).join('\n') + '\n[sounds]\n' + sounds.join('\n') + '\n');
  sounds.forEach((s, n) => encoders.forEach((e, i) =>
    writeFileSync(join(dir, i ? `${s}_${e}.raw` : `${s}.raw`), clip(i + 1 + 10 * n))));
  return dir;
}

function markedClip(id) {
  const frames = 44100 * 20, data = Buffer.alloc(frames * 4);
  for (let f = 0; f < frames; f++) {
    data.writeInt16LE(id, 4 * f);
    data.writeInt16LE(f % 1024 === 0 ? f / 1024 : -1, 4 * f + 2);
  }
  return data;
}

// Sound that FLAC compresses as it does music, to about 60 %: a tone and noise of its own in
// each channel.
function musicClip(id) {
  const frames = 44100 * 30, data = Buffer.alloc(frames * 4);
  let noise = id;
  const next = () => ((noise = (noise * 1103515245 + 12345) & 0x7fffffff) >> 16) % 768 - 384;
  for (let f = 0; f < frames; f++) {
    const tone = 8000 * Math.sin(f * 0.031 * (1 + id / 10));
    data.writeInt16LE(Math.round(tone + next()), 4 * f);
    data.writeInt16LE(Math.round(0.8 * tone + next()), 4 * f + 2);
  }
  return data;
}

function percentile(values, p) {
  const v = [...values].sort((a, b) => a - b);
  return v[Math.min(v.length - 1, Math.floor(p * v.length))];
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Two processes that keep a core each busy, at the same priority as the browser.
function busyProcesses() {
  return [0, 1].map(() => spawn(process.execPath, ['-e', 'for (;;) {}'], { stdio: 'ignore' }));
}

async function latency(device, busy) {
  const folder = folderWith(['orig', 'cand'], ['m'], markedClip);
  const server = await startServer(serve, folder);
  const browser = await launchBrowser();
  const spinners = busy ? busyProcesses() : [];
  try {
    const page = await openPage(browser, server.url + '?probe=1' + (device ? '&device=' + device : ''));
    await page.click('#start');
    await page.waitFor('earbench.keysWork()');
    await sleep(1500);
    await page.key('ArrowRight');
    const results = [];
    let seed = 12345;
    for (let i = 0; i < PRESSES; i++) {
      seed = (seed * 1103515245 + 12345) & 0x7fffffff;
      await sleep(120 + (seed % 140));
      const clip = i % 2 === 0 ? 1 : 2;
      const before = await page.evaluate('earbench.probes().length');
      const keys = await page.evaluate('earbench.keyTimes().length');
      await page.key(clip === 1 ? 'a' : 'b');
      const heard = await page.waitFor(`(() => { const p = earbench.probes().slice(${before}).find((p) => p.left === ${clip});
        return p && { at: p.at, first: p.right === 0, pressed: earbench.keyTimes()[${keys}] }; })()`, 2000).catch(() => null);
      results.push(heard);
    }
    const got = results.filter((r) => r);
    const ms = got.map((r) => r.at - r.pressed);
    const underruns = await page.evaluate('earbench.underruns()');
    console.log(`${device || 'default'} frames ahead, ${busy ? 'two busy processes' : 'quiet'}: key to the new clip's first ` +
      `frame at the worklet: ${got.length}/${PRESSES} presses heard, ${got.filter((r) => r.first).length} from the clip's ` +
      `first frame; median ${percentile(ms, 0.5).toFixed(1)} ms, p95 ${percentile(ms, 0.95).toFixed(1)} ms, ` +
      `max ${Math.max(...ms).toFixed(1)} ms; ${underruns} quanta of 128 frames played as silence`);
  } finally {
    for (const s of spinners)
      s.kill();
    await browser.close();
    await server.stop();
    rmSync(folder, { recursive: true, force: true });
  }
}

// Notes when each worker of the page is made and when it first answers (for the program's pool,
// its "loaded"), as the page cannot see into its workers.
const WORKER_TRACE = `(() => {
  const Made = window.Worker, workers = window.benchWorkers = [];
  window.Worker = function (url, options) {
    const w = new Made(url, options), entry = { url: String(url).replace(/^.*\\//, ''), made: Date.now(), answered: null };
    workers.push(entry);
    w.addEventListener('message', () => { if (entry.answered === null) entry.answered = Date.now(); });
    const post = w.postMessage;
    w.postMessage = function (m) {
      if (m && m.cmd === 'load')
        entry.told = Date.now();
      return post.apply(this, arguments);
    };
    return w;
  };
  window.Worker.prototype = Made.prototype;
  const long = window.benchLongTasks = [];
  new PerformanceObserver((list) => { for (const e of list.getEntries()) long.push(e.startTime.toFixed(0) + '+' + e.duration.toFixed(0)); })
    .observe({ type: 'longtask', buffered: true });
})();`;

// Chromium's trace of every process from now on, until end() gives its events.
async function startTrace(browser) {
  const events = [];
  let complete = null;
  browser.on((m) => {
    if (m.method === 'Tracing.dataCollected')
      events.push(...m.params.value);
    else if (m.method === 'Tracing.tracingComplete' && complete)
      complete();
  });
  await browser.send('Tracing.start', {
    categories: 'toplevel,devtools.timeline,disabled-by-default-devtools.timeline,v8,v8.wasm,blink.worker',
    transferMode: 'ReportEvents',
  });
  return {
    async end() {
      const done = new Promise((resolve) => { complete = resolve; });
      await browser.send('Tracing.end');
      await done;
      return events;
    },
  };
}

// A fresh browser, started BENCH_SETTLE ms (default 3000) before a page is opened, as a listener's
// has: a fresh Chromium spends its first seconds on its own pages (its address bar's), which would
// otherwise take the processor from the page's start.
async function settledBrowser() {
  const browser = await launchBrowser();
  await sleep(Number(process.env.BENCH_SETTLE ?? 3000));
  return browser;
}

// Until expression holds in page, which may still be between documents, where a question may go
// unanswered.
async function untilShown(page, expression) {
  for (let shown = false; !shown; await sleep(10))
    shown = await Promise.race([page.evaluate(expression).catch(() => false), sleep(1000).then(() => false)]);
}

// One page load on LINK: the moments from the navigation on, and the bytes before the first sound.
async function firstSoundOnce(url, link) {
  const browser = await settledBrowser();
  const trace = process.env.BENCH_TRACE ? await startTrace(browser) : null;
  try {
    const before = async (send) => {
      await send('Page.addScriptToEvaluateOnNewDocument', { source: WORKER_TRACE });
      if (!link.mbits)
        return;
      await send('Network.enable');
      await send('Network.emulateNetworkConditions', {
        offline: false, latency: link.latency, downloadThroughput: (link.mbits * 1e6) / 8, uploadThroughput: (link.mbits * 1e6) / 8,
      });
    };
    // Start is clicked as soon as it is there to click, not after the page's load event.
    const page = await openPage(browser, url + '?probe=1', { before, untilLoaded: false });
    await untilShown(page, "location.href.includes('probe=1') && !!document.getElementById('start')");
    if (process.env.BENCH_CLICK_AT)  // as a listener who reads the page first
      await page.waitFor(`performance.now() >= ${Number(process.env.BENCH_CLICK_AT)}`, 60000);
    await page.click('#start');
    const clicked = await page.evaluate('earbench.timing().clicked - performance.timeOrigin');
    await page.key('l');  // home
    await page.key('a');  // the original
    await page.waitFor('earbench.probes().some((p) => p.left !== 0)', 60000);
    if (trace)
      writeFileSync(process.env.BENCH_TRACE, JSON.stringify({ traceEvents: await trace.end() }));
    return await page.evaluate(`(() => {
      const origin = performance.timeOrigin;
      const sound = earbench.probes().find((p) => p.left !== 0).at - origin;
      const entries = [...performance.getEntriesByType('navigation'), ...performance.getEntriesByType('resource')];
      const before = entries.filter((e) => e.responseEnd <= sound);
      const sum = (list) => list.reduce((n, e) => n + e.transferSize, 0);
      const t = earbench.timing(), segments = earbench.clips().segments;
      const at = (moment) => (moment ? moment - origin : null);
      const fetched = (which) => { const e = entries.find(which); return e ? e.responseEnd : null; };
      const pool = benchWorkers.filter((w) => w.url.includes('.worker.'));
      const steps = {
        page: at(t.page), manifest: at(t.manifest), clicked: at(t.clicked), program: at(t.program),
        script: fetched((e) => ['earbench.', 'earbench-2.3.', 'pairtrial.'].some((p) => e.name.includes('/app/' + p)) &&
                               e.name.endsWith('.js') && !e.name.includes('.worker.')),
        wasm: fetched((e) => e.name.endsWith('.wasm')),
        compiled: at(t.compiled), audioMade: at(t.audioMade), preRun: at(t.preRun),
        poolMade: pool.length ? at(pool[0].made) : null,
        loadTold: pool.length ? Math.min(...pool.filter((w) => w.told).map((w) => at(w.told))) : null,
        firstWorker: pool.length ? Math.min(...pool.filter((w) => w.answered).map((w) => at(w.answered))) : null,
        lastWorker: pool.length ? Math.max(...pool.filter((w) => w.answered).map((w) => at(w.answered))) : null,
        filesLoaded: at(t.filesLoaded), runtime: at(t.runtime), started: at(t.started), keysWork: at(t.keysWork),
        firstSegment: segments.length > 1 ? at(segments[1].at) : null,
      };
      // Segments as sound/segment@ms: asked for, and in the program's memory.
      steps.asked = earbench.clips().requested.map((r) => r.group + '/' + r.segment + '@' + (r.at - origin).toFixed(0)).join(' ');
      steps.stored = segments.map((r) => r.group + '/' + r.segment + '@' + (r.at - origin).toFixed(0)).join(' ');
      return { sound, clicked: ${clicked}, bytes: sum(before), clipBytes: sum(before.filter((e) => e.name.includes('/clips/'))),
               requests: before.length, manifest: t.manifest - origin, started: t.started - origin,
               firstSegment: segments.length > 1 ? segments[1].at - origin : null, steps, workers: pool.length,
               long: benchLongTasks.join(' '), waits: (t.waits || []).map((w) => w.left + '@' + (w.at - origin).toFixed(0)).join(' ') };
    })()`);
  } finally {
    await browser.close();
  }
}

// The floor under the first sound: a page that does nothing but make the sound as the test's page
// does (the context made as the page opens, a worklet, resumed by Start) and play a tone, measured
// as the first sound (the browser started first, Start clicked when it is there). What a browser
// and this machine take before any page can be heard.
const FLOOR_PAGE = `<!DOCTYPE html><meta charset="utf-8"><button id="start">Start</button><script>
  window.heard = null;
  const context = new AudioContext({ sampleRate: 44100, latencyHint: 'interactive' });
  const made = context.audioWorklet.addModule('/tone.js').then(() => {
    const node = new AudioWorkletNode(context, 'tone', { numberOfInputs: 0, outputChannelCount: [2] });
    node.port.onmessage = (e) => { window.heard = e.data; };
    node.connect(context.destination);
  });
  document.getElementById('start').onclick = () => { window.clicked = Date.now(); context.resume(); };
</script>`;
const FLOOR_WORKLET = `registerProcessor('tone', class extends AudioWorkletProcessor {
  process(inputs, outputs) {
    for (const channel of outputs[0]) channel.fill(0.25);
    if (!this.told) { this.told = true; this.port.postMessage(Date.now()); }
    return true;
  }
});`;

async function floor() {
  const server = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': req.url === '/tone.js' ? 'text/javascript' : 'text/html' });
    res.end(req.url === '/tone.js' ? FLOOR_WORKLET : FLOOR_PAGE);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  try {
    const runs = [];
    for (let i = 0; i < 5; i++) {
      const browser = await settledBrowser();
      try {
        const page = await openPage(browser, `http://127.0.0.1:${server.address().port}/`, { untilLoaded: false });
        await untilShown(page, "!!document.getElementById('start')");
        await page.click('#start');
        await page.waitFor('window.heard', 20000);
        runs.push(await page.evaluate('({ sound: heard - performance.timeOrigin, clicked: clicked - performance.timeOrigin })'));
      } finally {
        await browser.close();
      }
    }
    runs.sort((a, b) => a.sound - b.sound);
    console.log(`floor, a page that only plays a tone: first sound ${runs.map((r) => (r.sound / 1000).toFixed(2)).join(' / ')} s ` +
      `(median ${(runs[2].sound / 1000).toFixed(2)} s), Start clicked at ${runs.map((r) => r.clicked.toFixed(0)).join(' / ')} ms`);
  } finally {
    server.close();
  }
}

async function firstSound() {
  const folder = folderWith(['orig', 'c1', 'c2', 'c3', 'c4', 'c5', 'c6'], ['m', 'n', 'o'], musicClip);
  const server = await startServer(serve, folder, process.env.BENCH_ASSETS ? ['--assets', process.env.BENCH_ASSETS] : []);
  try {
    await sleep(3000);  // the server makes the segments in the background from its start
    for (const link of LINKS) {
      const runs = [];
      for (let i = 0; i < 3; i++)
        runs.push(await firstSoundOnce(server.url, link));
      runs.sort((a, b) => a.sound - b.sound);
      const m = runs[1];
      console.log(`${link.name}: first sound ${runs.map((r) => (r.sound / 1000).toFixed(2)).join(' / ')} s ` +
        `(median ${(m.sound / 1000).toFixed(2)} s); from the click on Start ` +
        `${runs.map((r) => ((r.sound - r.clicked) / 1000).toFixed(2)).join(' / ')} s; in the median run: Start clicked at ${m.clicked.toFixed(0)} ms, ` +
        `manifest ${m.manifest.toFixed(0)} ms, program started ${m.started.toFixed(0)} ms, the first sound's first ` +
        `segment in ${m.firstSegment === null ? '-' : m.firstSegment.toFixed(0)} ms; ${(m.bytes / 1e6).toFixed(2)} MB in ` +
        `${m.requests} requests before the first sound, ${(m.clipBytes / 1e6).toFixed(2)} MB of it clips`);
      console.log('  the median run, ms from the navigation: ' + Object.entries(m.steps)
        .map(([k, v]) => k + ' ' + (v === null || v === undefined ? '-' : typeof v === 'string' ? v : v.toFixed(0))).join(', ') +
        `; ${m.workers} pool workers; the runtime's waits left@ms: ${m.waits}` +
        (process.env.BENCH_LONG ? `; the page's thread busy for over 50 ms at ms+ms: ${m.long}` : ''));
    }
  } finally {
    await server.stop();
    rmSync(folder, { recursive: true, force: true });
  }
}

if (!only || only === 'latency') {
  for (const busy of [false, true])
    await latency(null, busy);
} else if (only.startsWith('latency:')) {
  await latency(Number(only.slice(8)), false);
}
if (!only || only === 'first')
  await firstSound();
if (only === 'floor')
  await floor();
