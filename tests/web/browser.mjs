// Debian's Chromium, headless, driven through the DevTools protocol over a pipe (no driver to
// install), and earbench-serve on 127.0.0.1, for the page's tests and benchmarks.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { clickPoint } from './click_point.mjs';
import { describe, own, pollPage, waitingFor } from './processes.mjs';

const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';

// The browser with a fresh profile, offline from everything but the page it is sent to. hostNames:
// names that the browser itself resolves to 127.0.0.1, to open the page as from another machine.
export async function launchBrowser({ hostNames = [] } = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'earbench-chromium-'));
  const child = spawn(CHROMIUM, [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--autoplay-policy=no-user-gesture-required', '--remote-debugging-pipe',
    // A headless window may count as covered or in the background, and then draws no frames at
    // times (a click waiting for one stalled, 2 runs in 11): the listener's page is in front.
    '--disable-backgrounding-occluded-windows', '--disable-renderer-backgrounding',
    ...(hostNames.length ? ['--host-resolver-rules=' + hostNames.map((n) => `MAP ${n} 127.0.0.1`).join(',')] : []),
    '--user-data-dir=' + profile, 'about:blank',
  ], { detached: true, stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'], env: { ...process.env, TZ: process.env.TZ || 'UTC' } });
  const disown = own(child, { group: true });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const toBrowser = child.stdio[3], fromBrowser = child.stdio[4];
  let nextId = 1;
  const waiting = new Map();  // id -> { resolve, reject, sessionId }
  const listeners = [];
  let ended = null;           // why no answer can come any more
  const crashed = new Set();  // the sessions of tabs that crashed
  // Commands left unanswered by a browser or a tab that is gone fail, saying so.
  const refuse = (why, sessionId) => {
    for (const [id, w] of waiting)
      if (!sessionId || w.sessionId === sessionId) {
        waiting.delete(id);
        w.reject(new Error(why));
      }
  };
  let pending = Buffer.alloc(0);
  fromBrowser.on('data', (chunk) => {
    pending = Buffer.concat([pending, chunk]);
    for (let end; (end = pending.indexOf(0)) >= 0; pending = pending.subarray(end + 1)) {
      const message = JSON.parse(pending.subarray(0, end).toString());
      if (message.id && waiting.has(message.id)) {
        const { resolve, reject } = waiting.get(message.id);
        waiting.delete(message.id);
        if (message.error)
          reject(new Error(message.error.message));
        else
          resolve(message.result);
      } else if (message.method) {
        if (message.method === 'Inspector.targetCrashed') {
          crashed.add(message.sessionId);
          refuse('the tab crashed\n' + stderr.slice(-2000), message.sessionId);
        }
        for (const l of listeners)
          l(message);
      }
    }
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => {
    ended = `Chromium ended (${code ?? signal})\n${stderr.slice(-2000)}`;
    refuse(ended);
    resolve();
  }));
  const send = (method, params = {}, sessionId) => waitingFor(`Chromium: ${method} ${describe(params)}`, new Promise((resolve, reject) => {
    if (ended || crashed.has(sessionId))
      return reject(new Error(ended || 'the tab crashed'));
    const id = nextId++;
    waiting.set(id, { resolve, reject, sessionId });
    toBrowser.write(JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) }) + '\0');
  }));
  const browser = {
    send,
    on: (listener) => listeners.push(listener),
    stderr: () => stderr,
    async close() {
      try {
        await Promise.race([send('Browser.close'), new Promise((r) => setTimeout(r, 3000))]);
      } catch (e) {
      }
      if (child.exitCode === null)
        child.kill('SIGKILL');
      await exited;
      try {  // its helper processes, which may outlive it for a moment
        process.kill(-child.pid, 'SIGKILL');
      } catch (e) {
      }
      disown();
      try {  // a profile left behind must not keep the caller from stopping its server
        rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
      } catch (e) {
        console.error(`cannot remove ${profile}: ${e.message}`);
      }
    },
  };
  return browser;
}

// A tab at url: evaluate expressions in it, type keys, click.
// before(send), when given, runs before the navigation (network emulation, for the benchmarks);
// onEvent(message) hears the tab's events from then on (the page makes requests before it has loaded).
// untilLoaded: false resolves once the navigation is under way, before the page's load event (which
// waits for the scripts it adds, such as the program's).
export async function openPage(browser, url, { before, onEvent, untilLoaded = true } = {}) {
  const { targetId } = await browser.send('Target.createTarget', { url: 'about:blank' });
  const { sessionId } = await browser.send('Target.attachToTarget', { targetId, flatten: true });
  const send = (method, params) => browser.send(method, params, sessionId);
  const console = [];
  browser.on((m) => {
    if (m.sessionId !== sessionId)
      return;
    if (m.method === 'Runtime.consoleAPICalled')
      console.push(m.params.args.map((a) => a.value).join(' '));
    if (m.method === 'Runtime.exceptionThrown')
      console.push('exception: ' + JSON.stringify(m.params.exceptionDetails));
  });
  await send('Runtime.enable');
  await send('Page.enable');
  const loaded = new Promise((resolve) => browser.on((m) => {
    if (m.sessionId === sessionId && m.method === 'Page.loadEventFired')
      resolve();
  }));
  if (onEvent)
    browser.on((m) => {
      if (m.sessionId === sessionId)
        onEvent(m);
    });
  if (before)
    await before(send);
  await send('Page.navigate', { url });
  if (untilLoaded)
    await waitingFor(`the load of ${url}`, loaded);
  const page = {
    send,
    console,
    onEvent: (listener) => browser.on((m) => {
      if (m.sessionId === sessionId)
        listener(m);
    }),
    async evaluate(expression) {
      const r = await send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
      if (r.exceptionDetails)
        throw new Error(expression + ': ' + (r.exceptionDetails.exception?.description || r.exceptionDetails.text));
      return r.result.value;
    },
    // A key as the keyboard gives it: down, and up unless told to hold it.
    async key(key, type) {
      const code = KEY_CODES[key];
      const params = { key, code: code.code, windowsVirtualKeyCode: code.vk, nativeVirtualKeyCode: code.vk };
      if (type !== 'up')
        await send('Input.dispatchKeyEvent', { type: 'keyDown', ...params, ...(key === 'Enter' ? { text: '\r' } : {}) });
      if (type !== 'down')
        await send('Input.dispatchKeyEvent', { type: 'keyUp', ...params });
    },
    async click(selector) {
      const box = await page.evaluate(clickPoint(selector));
      for (const type of ['mousePressed', 'mouseReleased'])
        await send('Input.dispatchMouseEvent', { type, x: box.x, y: box.y, button: 'left', clickCount: 1 });
    },
    // Navigates and resolves once the new document has loaded.
    async go(action) {
      const loaded = new Promise((resolve) => browser.on((m) => {
        if (m.sessionId === sessionId && m.method === 'Page.loadEventFired')
          resolve();
      }));
      await action();
      await waitingFor('a page to load', loaded);
    },
    // Calls listener(url, fromCache) for each response the tab gets from now on.
    async onResponses(listener) {
      await send('Network.enable');
      page.onEvent((m) => {
        if (m.method === 'Network.responseReceived')
          listener(m.params.response.url, !!(m.params.response.fromDiskCache || m.params.response.fromMemoryCache));
      });
    },
    // Opens the page's address again, as a listener who comes back does (not a reload, which
    // asks the server again about every file).
    async visitAgain() {
      const url = await page.evaluate('location.href');
      await page.go(() => send('Page.navigate', { url }));
    },
    // Chromium's warning of a certificate it does not know, gone through as a listener does:
    // "Advanced", then "Proceed to NAME (unsafe)".
    async proceedPastCertificateWarning() {
      if (!(await page.evaluate("location.href.startsWith('chrome-error:') && !!document.getElementById('proceed-link')")))
        throw new Error('no certificate warning: ' + await page.evaluate('location.href'));
      await page.evaluate("document.getElementById('details-button').click()");
      await page.go(() => page.evaluate("document.getElementById('proceed-link').click()"));
    },
    waitFor(expression, ms = 20000) {
      return pollPage(page.evaluate, expression, ms, console);
    },
  };
  return page;
}

const KEY_CODES = {
  a: { code: 'KeyA', vk: 65 }, b: { code: 'KeyB', vk: 66 }, x: { code: 'KeyX', vk: 88 }, y: { code: 'KeyY', vk: 89 },
  l: { code: 'KeyL', vk: 76 }, r: { code: 'KeyR', vk: 82 }, Enter: { code: 'Enter', vk: 13 },
  Backspace: { code: 'Backspace', vk: 8 }, ArrowUp: { code: 'ArrowUp', vk: 38 }, ArrowDown: { code: 'ArrowDown', vk: 40 },
  ArrowLeft: { code: 'ArrowLeft', vk: 37 }, ArrowRight: { code: 'ArrowRight', vk: 39 }, Escape: { code: 'Escape', vk: 27 },
};

// The end of the usual page test: its browser closed, its server stopped and the server's log shown.
export async function closeBoth(browser, server) {
  await browser.close();
  await server.stop();
  process.stderr.write(server.log());
}

// The button names of a button script, as the keys that press them in the page.
export const BUTTON_KEYS = {
  square: 'a', triangle: 'b', cross: 'x', circle: 'y', start: 'Enter', select: 'Backspace', l: 'l', r: 'r',
  up: 'ArrowUp', down: 'ArrowDown', left: 'ArrowLeft', right: 'ArrowRight',
};

// earbench-serve on a folder, on a free port of 127.0.0.1; resolves with its address.
export async function startServer(serve, folder, args = []) {
  const child = spawn(serve, [...args, folder], { stdio: ['ignore', 'pipe', 'pipe'] });
  own(child);
  let out = '', err = '';
  child.stderr.on('data', (d) => { err += d; });
  const url = await waitingFor('earbench-serve to start', new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/Open (https?:\/\/\S+\/) in a browser/);
      if (m)
        resolve(m[1]);
    });
    child.on('exit', (code) => reject(new Error('earbench-serve ended (' + code + '): ' + err)));
  }));
  return {
    url,
    log: () => err,
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null)
        return;
      const done = new Promise((resolve) => child.on('exit', resolve));
      child.kill('SIGTERM');
      await waitingFor('earbench-serve to stop', done);
    },
  };
}

// Chromium or Firefox (firefox.mjs, with a sound sink of its own), as { open(url) -> page, close() }.
// With sound: false, Firefox has no sound server to play into.
export async function startBrowser(kind, options = {}) {
  if (kind === 'firefox') {
    const { launchFirefox, openFirefoxPage, startSoundSink } = await import('./firefox.mjs');
    const sink = options.sound === false ? { env: { PULSE_SERVER: 'unix:/nonexistent' }, stop() {} } : await startSoundSink();
    try {
      const browser = await launchFirefox({ ...options, env: sink.env });
      return {
        open: (url) => openFirefoxPage(browser, url),
        async close() {
          await browser.close();
          await sink.stop();
        },
      };
    } catch (e) {
      await sink.stop();
      throw e;
    }
  }
  const browser = await launchBrowser(options);
  return { open: (url, options) => openPage(browser, url, options), close: () => browser.close() };
}
