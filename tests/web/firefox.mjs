// Debian's Firefox ESR, headless, driven through its WebDriver BiDi protocol with node's own
// WebSocket (node --experimental-websocket): nothing to install or download. The page's tests use
// it as they use Chromium (browser.mjs): a tab with evaluate, key, click and waitFor.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { clickPoint } from './click_point.mjs';
import { describe, own, pollPage, waitingFor } from './processes.mjs';

const FIREFOX = process.env.FIREFOX || '/usr/bin/firefox-esr';

// The keys of browser.mjs's KEY_CODES as WebDriver names them.
const KEY_VALUES = {
  Enter: '\uE007', Backspace: '\uE003', Escape: '\uE00C', ArrowLeft: '\uE012', ArrowUp: '\uE013',
  ArrowRight: '\uE014', ArrowDown: '\uE015',
};

// Preferences of a fresh profile: names the browser resolves to 127.0.0.1 itself, sound allowed
// without a click, nothing fetched from Mozilla.
function writePrefs(profile, hostNames) {
  const prefs = {
    'network.dns.localDomains': hostNames.join(','),
    'media.autoplay.default': 0,
    'media.autoplay.blocking_policy': 0,
    'app.normandy.enabled': false,
    'services.settings.server': 'http://127.0.0.1:9/',
    'browser.region.network.url': '',
    'network.connectivity-service.enabled': false,
    'network.captive-portal-service.enabled': false,
    'browser.safebrowsing.update.enabled': false,
    'extensions.update.enabled': false,
    'app.update.auto': false,
    'datareporting.policy.dataSubmissionEnabled': false,
    'toolkit.telemetry.enabled': false,
  };
  writeFileSync(join(profile, 'user.js'),
    Object.entries(prefs).map(([k, v]) => `user_pref(${JSON.stringify(k)}, ${JSON.stringify(v)});\n`).join(''));
}

export async function launchFirefox({ hostNames = [], env = {} } = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'earbench-firefox-'));
  writePrefs(profile, hostNames);
  const child = spawn(FIREFOX, ['--headless', '--no-remote', '--remote-debugging-port', '0', '--profile', profile, 'about:blank'],
    { detached: true, stdio: ['ignore', 'ignore', 'pipe'], env: { ...process.env, TZ: process.env.TZ || 'UTC', ...env } });
  const disown = own(child, { group: true });
  let stderr = '';
  const address = await waitingFor('Firefox to start', new Promise((resolve, reject) => {
    child.stderr.on('data', (d) => {
      stderr += d;
      const m = stderr.match(/WebDriver BiDi listening on (ws:\/\/\S+)/);
      if (m)
        resolve(m[1]);
    });
    child.on('exit', (code) => reject(new Error('firefox ended (' + code + '): ' + stderr)));
  }));
  const socket = new WebSocket(address + '/session');
  await new Promise((resolve, reject) => {
    socket.onopen = resolve;
    socket.onerror = () => reject(new Error('no WebDriver BiDi at ' + address));
  });
  let nextId = 1;
  const waiting = new Map();
  const listeners = [];
  let ended = null;  // why no answer can come any more
  // Commands left unanswered when Firefox or its socket is gone fail, saying so.
  const refuse = (why) => {
    ended = ended || `${why}\n${stderr.slice(-2000)}`;
    for (const [id, w] of waiting) {
      waiting.delete(id);
      w.reject(new Error(ended));
    }
  };
  socket.onclose = () => refuse('the WebDriver BiDi socket closed');
  socket.onmessage = (e) => {
    const message = JSON.parse(e.data);
    if (message.id && waiting.has(message.id)) {
      const { resolve, reject } = waiting.get(message.id);
      waiting.delete(message.id);
      if (message.type === 'error')
        reject(new Error(message.error + ': ' + message.message));
      else
        resolve(message.result);
    } else if (message.method) {
      for (const l of listeners)
        l(message);
    }
  };
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => {
    refuse(`Firefox ended (${code ?? signal})`);
    resolve();
  }));
  const send = (method, params = {}) => waitingFor(`Firefox: ${method} ${describe(params)}`, new Promise((resolve, reject) => {
    if (ended)
      return reject(new Error(ended));
    const id = nextId++;
    waiting.set(id, { resolve, reject });
    socket.send(JSON.stringify({ id, method, params }));
  }));
  await send('session.new', { capabilities: {} });
  await send('session.subscribe', { events: ['log.entryAdded', 'browsingContext.load', 'network.responseCompleted'] });
  return {
    send,
    on: (listener) => listeners.push(listener),
    stderr: () => stderr,
    async close() {
      try {
        await Promise.race([send('browser.close'), new Promise((r) => setTimeout(r, 3000))]);
      } catch (e) {
      }
      socket.close();
      if (child.exitCode === null)
        child.kill('SIGKILL');
      await exited;
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch (e) {
      }
      disown();
      try {
        rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
      } catch (e) {
        console.error(`cannot remove ${profile}: ${e.message}`);
      }
    },
  };
}

// A new tab at url, with the page API of browser.mjs.
export async function openFirefoxPage(browser, url) {
  const { context } = await browser.send('browsingContext.create', { type: 'tab' });
  const console = [];
  browser.on((m) => {
    if (m.method === 'log.entryAdded' && m.params.source.context === context)
      console.push((m.params.type === 'javascript' ? 'exception: ' : '') + m.params.text);
  });
  const page = {
    console,
    async evaluate(expression) {
      const r = await browser.send('script.evaluate', {
        expression: `(async () => JSON.stringify(await (${expression})))()`,
        target: { context }, awaitPromise: true, userActivation: true,
      });
      if (r.type === 'exception')
        throw new Error(expression + ': ' + r.exceptionDetails.text);
      return r.result.value === undefined ? undefined : JSON.parse(r.result.value);
    },
    async key(key, type) {
      const value = KEY_VALUES[key] || key;
      const actions = [];
      if (type !== 'up')
        actions.push({ type: 'keyDown', value });
      if (type !== 'down')
        actions.push({ type: 'keyUp', value });
      await browser.send('input.performActions', { context, actions: [{ type: 'key', id: 'keyboard', actions }] });
    },
    async click(selector) {
      const box = await page.evaluate(clickPoint(selector));
      await browser.send('input.performActions', { context, actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
        actions: [{ type: 'pointerMove', x: box.x, y: box.y }, { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }] }] });
    },
    waitFor(expression, ms = 20000) {
      return pollPage(page.evaluate, expression, ms, console);
    },
  };
  // An element by id, also inside the shadow roots of Firefox's own pages.
  const findById = `((id) => {
    const walk = (root) => {
      const found = root.querySelector('#' + id);
      if (found)
        return found;
      for (const el of root.querySelectorAll('*'))
        if (el.shadowRoot && walk(el.shadowRoot))
          return walk(el.shadowRoot);
      return null;
    };
    return walk(document);
  })`;
  Object.assign(page, {
    // Firefox's warning of a certificate it does not know, gone through as a listener does:
    // "Advanced...", then "Accept the Risk and Continue" once it may be clicked.
    async proceedPastCertificateWarning() {
      if (!(await page.evaluate("document.documentURI.startsWith('about:certerror')")))
        throw new Error('no certificate warning: ' + await page.evaluate('document.documentURI'));
      await page.waitFor(`!!${findById}('advanced-button')`);
      await page.evaluate(`${findById}('advanced-button').click()`);
      await page.waitFor(`(() => { const b = ${findById}('exception-button'); return !!b && !b.disabled; })()`);
      await page.evaluate(`${findById}('exception-button').click()`);
      await page.waitFor("document.documentURI.startsWith('https:') && document.readyState === 'complete' && !!window.earbench");
    },
    // Calls listener(url, fromCache) for each response the tab gets from now on.
    onResponses(listener) {
      browser.on((m) => {
        if (m.method === 'network.responseCompleted' && m.params.context === context)
          listener(m.params.response.url, !!m.params.response.fromCache);
      });
    },
    async visitAgain() {
      const url = await page.evaluate('location.href');
      await browser.send('browsingContext.navigate', { context, url, wait: 'complete' });
    },
  });
  try {
    await browser.send('browsingContext.navigate', { context, url, wait: 'complete' });
  } catch (e) {  // a certificate warning is a page of its own, which a test goes through
    if (!(await page.evaluate("document.documentURI.startsWith('about:certerror')")))
      throw e;
  }
  return page;
}

// A sound server of the test's own with a null sink, for Firefox to play into: the environment
// that points a browser at it, and stop().
export async function startSoundSink() {
  const dir = mkdtempSync(join(tmpdir(), 'earbench-pulse-'));
  const socket = join(dir, 'native');
  const child = spawn('pulseaudio', ['-n', '--daemonize=no', '--exit-idle-time=-1', '--use-pid-file=no',
    '-L', `module-native-protocol-unix socket=${socket} auth-anonymous=1`, '-L', 'module-null-sink sink_name=earbench',
    '-L', 'module-always-sink'], { stdio: ['ignore', 'ignore', 'pipe'], env: { ...process.env, HOME: dir, XDG_RUNTIME_DIR: dir } });
  own(child);
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  for (let tries = 0; ; tries++) {
    if (existsSync(socket))
      break;
    if (child.exitCode !== null || tries > 100)
      throw new Error('no sound server: ' + stderr);
    await new Promise((r) => setTimeout(r, 50));
  }
  return {
    env: { PULSE_SERVER: 'unix:' + socket },
    async stop() {
      if (child.exitCode === null)
        child.kill('SIGTERM');
      await waitingFor('the sound server to stop', exited);
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
