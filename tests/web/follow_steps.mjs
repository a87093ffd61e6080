// Listeners who read the page's steps and press the keys they name, in one browser session:
//   blocked TEXT               the page at http://NAME:PORT/, NAME another machine's (resolved to
//                              127.0.0.1 by the browser): not a secure context, it says why
//   old TEXT                   in Chromium, the same page at http://127.0.0.1 in a browser without
//                              AudioWorklet: too old, it says
//   https SECURE ISOLATED      the page at https://NAME:PORT/ (the server's own certificate), after
//                              the browser's warning was gone through as a listener does
//   cached PATH YES|NO         coming back there, whether each of the page's files, and a clip
//                              segment sent as never changing, came from the browser's cache
//   log CASE NAME STORED-AS    release 2.4 (over that https) and 2.3: the steps followed, the log home;
//                              in 2.4 then the next sound's, after coming back
//   sounds WHEN FINISHED S=yes|no ...  2.4: the sounds the page shows with a log at the organiser
//   table CASE TEXT            pairtrial: the steps followed for a block; its row of the table
// In Firefox (BROWSER firefox) only the first two listeners, 2.4 over https: the others see
// nothing there that Chromium does not show.
//   node follow_steps.mjs SERVE CERT FOLDER_2_4 FOLDER_2_3 FOLDER_PAIRTRIAL chromium|firefox
import { startBrowser, startServer } from './browser.mjs';
import { deadline, runTest } from './processes.mjs';

const [serve, cert, folder24, folder23, folderPairtrial, kind] = process.argv.slice(2);
deadline(180);
const NAME = 'listen.earbench.test';

// [step, key]: in the step that starts with the number (or the steps' text after the title, where
// they have no numbers), the key of that label that the step names, pressed as the page marks it.
const PLANS = {
  '2.4': [[1, 'L'], [2, 'Right'], [2, 'X'], [2, 'Down'], [3, 'L'], [3, 'X'], [3, 'R'], [3, 'L'], [3, 'X'], [3, 'R'],
    [3, 'L'], [4, 'Left'], [4, 'L'], [4, 'Enter']],
  '2.3': [[1, 'Down'], [2, 'Right'], [2, 'X'], [2, 'Down'], [3, 'L'], [3, 'X'], [3, 'R'], [3, 'L'], [3, 'X'], [3, 'R'],
    [3, 'L'], [4, 'Left'], [4, 'Enter']],
  // "Play X or Y and press R if it is B ... Twenty answers make a block"
  pairtrial: Array.from({ length: 20 }, () => [[null, 'X'], [null, 'R']]).flat(),
};

async function startListener(page) {
  await page.waitFor("document.getElementById('status').textContent.startsWith('Ready')");
  await page.click('#start');
  await page.waitFor('earbench.keysWork()');
}

// The steps as the page shows them: each line's text and the keys it marks.
const STEPS = `[...document.querySelectorAll('#steps .line')].map((l) => ({
  text: l.textContent, keys: [...l.querySelectorAll('kbd')].map((k) => ({ label: k.dataset.key, press: k.dataset.press })) }))`;

async function followSteps(page, plan) {
  const steps = await page.evaluate(STEPS);
  for (const [step, label] of plan) {
    const line = step === null ? steps[1] : steps.find((l) => l.text.startsWith(step + ' '));
    const key = line && line.keys.find((k) => k.label === label);
    if (!key)
      throw new Error(`step ${step} names no key ${label}: ${JSON.stringify(steps)}`);
    await page.key(key.press);
    await page.waitFor('earbench.keysWaiting() === 0');
    await new Promise((r) => setTimeout(r, 60));  // the pass that takes the press, and the one after
  }
}

async function logsHome(page, name) {
  await page.waitFor("earbench.uploads().length > 0 && earbench.uploads().every((u) => u.state === 'stored')");
  for (const u of await page.evaluate('earbench.uploads()'))
    console.log(`log ${name} ${u.name} ${u.stored}`);
}

// Which sounds the page shows with a log at the organiser, and whether it says the test is finished.
async function showSounds(page, when) {
  console.log(`sounds ${when} ` + await page.evaluate(`document.getElementById('sounds-done').dataset.finished + ' ' +
    [...document.querySelectorAll('#sound-list li')].map((l) => l.dataset.sound + '=' + l.dataset.stored).join(' ')`));
}

// Comes back to the page and tells, for each of the page's own files and for a clip segment that
// the server sends as never changing (fetched once before), whether the browser took it from its cache.
async function comeBackAndCountCached(page) {
  const seen = new Map();
  await page.onResponses((url, cached) => {
    const path = new URL(url).pathname;
    if (path.startsWith('/app/') || path.startsWith('/clips/'))
      seen.set(path.startsWith('/clips/') ? 'segment' : path, cached);
  });
  const segment = "fetch('/api/test').then((r) => r.json()).then((t) => fetch('/' + t.groups[0].segments[0].url)).then((r) => r.arrayBuffer())";
  await page.evaluate(segment);
  await page.visitAgain();
  await page.waitFor("document.getElementById('status').textContent.startsWith('Ready')");
  await page.evaluate(segment);
  for (const [path, cached] of seen)
    console.log(`cached ${path} ${cached ? 'YES' : 'NO'}`);
}

const browser = await startBrowser(kind, { hostNames: [NAME] });
const servers = [];
await runTest(async () => {
  // Plain http from "another machine".
  const plain = await startServer(serve, folder24);
  servers.push(plain);
  const elsewhere = plain.url.replace('127.0.0.1', NAME);
  const blockedPage = await browser.open(elsewhere);
  console.log(`blocked ${await blockedPage.waitFor("!document.getElementById('blocked').hidden && document.getElementById('blocked').textContent")}`);
  if (!(await blockedPage.evaluate("document.getElementById('start').hidden")))
    throw new Error('Start offered in a page that cannot run');
  if (kind === 'chromium') {  // a browser too old for the test: one without AudioWorklet
    const old = await browser.open(plain.url, {
      before: (send) => send('Page.addScriptToEvaluateOnNewDocument', { source: 'delete window.AudioWorkletNode;' }),
    });
    console.log(`old ${await old.waitFor("!document.getElementById('blocked').hidden && document.getElementById('blocked').textContent")}`);
  }

  // https with the server's own certificate, gone through the warning.
  const secure = await startServer(serve, folder24, ['--tls-self-signed', cert, '--tls-name', NAME]);
  servers.push(secure);
  if (!secure.url.startsWith(`https://${NAME}:`))
    throw new Error('the server names another address: ' + secure.url);
  const page24 = await browser.open(secure.url);
  await page24.proceedPastCertificateWarning();
  console.log(`https ${await page24.evaluate('isSecureContext')} ${await page24.evaluate('crossOriginIsolated')}`);
  await startListener(page24);
  await followSteps(page24, PLANS['2.4']);
  await logsHome(page24, '2.4');
  await showSounds(page24, 'saved');
  await comeBackAndCountCached(page24);
  await showSounds(page24, 'reloaded');
  // "Then Up/Down to the next sound": the second sound's log, after coming back.
  await startListener(page24);
  await followSteps(page24, [[4, 'Down'], [4, 'Enter']]);
  await logsHome(page24, '2.4');
  await showSounds(page24, 'all');
  const pages = [blockedPage, page24];
  if (kind !== 'firefox') {
    const server23 = await startServer(serve, folder23, ['--release', '2.3']);
    servers.push(server23);
    const page23 = await browser.open(server23.url);
    await startListener(page23);
    await followSteps(page23, PLANS['2.3']);
    await logsHome(page23, '2.3');

    const serverPairtrial = await startServer(serve, folderPairtrial);
    servers.push(serverPairtrial);
    const pagePairtrial = await browser.open(serverPairtrial.url);
    await startListener(pagePairtrial);
    await followSteps(pagePairtrial, PLANS.pairtrial);
    const screen = await pagePairtrial.evaluate('earbench.screen()');
    console.log(`table pairtrial ${screen.split('\n').find((l) => /^ \d\d\/\d\d/.test(l)).trim()}`);
    pages.push(page23, pagePairtrial);
  }
  for (const page of pages)
    if (page.console.some((l) => l.startsWith('exception')))
      throw new Error(page.console.join('\n'));
}, async () => {
  await browser.close();
  for (const server of servers) {
    await server.stop();
    process.stderr.write(server.log());
  }
});
