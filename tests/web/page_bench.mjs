// Benchmarks of the page in headless Chromium, against earbench-serve on 127.0.0.1 (not a test):
// 1. From a key event in the page to the new clip's first frame at the worklet, as the window's
//    latency benchmark measures it: marked clips (left: the clip, right: the block's number on a
//    block's first frame, -1 elsewhere), presses of A and B in turn at random moments.
// 2. From the click on Start to the first sound playable and to the first frame heard, for a test
//    of 30 s excerpts with 6 candidates, the page opened and clicked at once.
//   node tests/web/page_bench.mjs build/bin/earbench-serve
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, openPage, startServer } from './browser.mjs';

const serve = process.argv[2] || 'build/bin/earbench-serve';
const PRESSES = 120;

function folderWith(encoders, clip) {
  const dir = mkdtempSync(join(tmpdir(), 'earbench-bench-'));
  mkdirSync(join(dir, 'syssound'));
  for (const cue of ['ok', 'ng', 'perari', 'pi', 'katakata', 'collision'])
    writeFileSync(join(dir, 'syssound', cue + '.raw'), Buffer.alloc(4096));
  writeFileSync(join(dir, 'config.txt'), '[testname]\nbench\n[criteria]\n9/10\n[encoders]\n' +
    encoders.map((e, i) => `${e}=${i ? '_' + e : ''}`).join('\n') + '\n[sounds]\nm\n');
  encoders.forEach((e, i) => writeFileSync(join(dir, i ? `m_${e}.raw` : 'm.raw'), clip(i + 1)));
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

// Sound that compresses as music does, about a third.
function musicClip(id) {
  const frames = 44100 * 30, data = Buffer.alloc(frames * 4);
  let noise = id;
  for (let f = 0; f < frames; f++) {
    noise = (noise * 1103515245 + 12345) & 0x7fffffff;
    const v = Math.round(8000 * Math.sin(f * 0.031 * id) + ((noise >> 16) & 0x3ff) - 512);
    data.writeInt16LE(v, 4 * f);
    data.writeInt16LE(v, 4 * f + 2);
  }
  return data;
}

function percentile(values, p) {
  const v = [...values].sort((a, b) => a - b);
  return v[Math.min(v.length - 1, Math.floor(p * v.length))];
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function latency(browser, device) {
  const folder = folderWith(['orig', 'cand'], markedClip);
  const server = await startServer(serve, folder);
  try {
    const page = await openPage(browser, server.url + '?probe=1&device=' + device);
    await page.waitFor("document.getElementById('status').textContent.startsWith('Ready')");
    await page.click('#start');
    await page.waitFor('earbench.started()');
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
    console.log(`${device} frames ahead: key to the new clip's first frame at the worklet: ${got.length}/${PRESSES} presses heard, ` +
      `${got.filter((r) => r.first).length} from the clip's first frame; median ${percentile(ms, 0.5).toFixed(1)} ms, ` +
      `p95 ${percentile(ms, 0.95).toFixed(1)} ms, max ${Math.max(...ms).toFixed(1)} ms; ${underruns} quanta of 128 frames played as silence`);
  } finally {
    await server.stop();
    rmSync(folder, { recursive: true, force: true });
  }
}

async function firstSound(browser) {
  const folder = folderWith(['orig', 'c1', 'c2', 'c3', 'c4', 'c5', 'c6'], musicClip);
  const server = await startServer(serve, folder);
  try {
    const page = await openPage(browser, server.url + '?probe=1');
    await page.waitFor("document.getElementById('start') !== null");
    const clicked = Date.now();
    await page.click('#start');
    await page.waitFor('earbench.started()', 60000);
    const playable = Date.now();
    const timing = await page.evaluate('earbench.timing()');
    await page.key('l');  // home
    await page.key('a');
    await page.waitFor('earbench.probes().some((p) => p.left !== 0)', 10000);
    const heard = await page.evaluate('earbench.probes().find((p) => p.left !== 0).at');
    const bytes = await page.evaluate('performance.getEntriesByType("resource").filter((e) => e.name.includes("/files/")).reduce((n, e) => n + e.transferSize, 0)');
    console.log(`click to the first sound playable (7 clips of 30 s, ${(7 * 44100 * 30 * 4 / 1e6).toFixed(1)} MB, ` +
      `${(bytes / 1e6).toFixed(1)} MB transferred): ${playable - clicked} ms; to the first frame at the worklet ` +
      `after pressing A at once: ${heard - clicked} ms; the files were in after ${timing.filesLoaded - clicked} ms, ` +
      `the program started ${timing.started - timing.filesLoaded} ms later`);
  } finally {
    await server.stop();
    rmSync(folder, { recursive: true, force: true });
  }
}

const browser = await launchBrowser();
try {
  for (const device of [256, 1024])
    await latency(browser, device);
  await firstSound(browser);
} finally {
  await browser.close();
}
