// Keys, held keys and touches in the page in real time, in one Chromium tab, on earbench-serve on
// FOLDER, whose clips are marked (the left channel holds the clip's id). Prints
//   before LEGEND STEPS BUTTONS STARTED  before Start, the program's WebAssembly held back: the keys
//                                marked in the legend and the steps, the on-screen buttons, and
//                                whether the program had started
//   early WORKING STATUS HEARD   keys pressed right after Start, before the program runs: whether
//                                keys worked then and the status shown then, the clip heard after
//                                Right and B (the candidate), taken once the program reads keys
//   running STATUS               the status once keys work
//   waiting STATUS GIVEN HEARD   a second tab: the program runs and reads keys before Start; the
//                                status then, and after B pressed before Start the presses given to
//                                the program and the clips heard
//   started STATUS               its status at once after Start
//   held REPEATS PRESSES WAITING an arrow held with the system's repeat as fast as it comes: the
//                                repeats sent, the presses given to the program, and the key events
//                                still waiting 100 ms after it was let go
//   button KEY WIDTH HEIGHT      each on-screen button's size in CSS pixels
//   phone WIDTH SCREEN BUTTONS   on a phone's screen, 390 pixels wide: the page's width, and where
//                                the handheld's screen and the buttons end
//   touch PRESSES HEARD          one touch of the on-screen A, with touch emulation: the presses it
//                                gave and the clip heard
//   asked QUESTION               Escape: the question before quitting, below the screen; another
//                                key goes on, and Escape twice quits:
//   quit STATUS
//   node keys_in_page.mjs SERVE FOLDER
import { closeBoth, launchBrowser, openPage, startServer } from './browser.mjs';
import { deadline, runTest } from './processes.mjs';

const [serve, folder] = process.argv.slice(2);
deadline(150);

async function heardAfter(page, before, from) {
  return page.waitFor(`earbench.probes().slice(${before}).map((p) => p.left).find((id) => id !== ${from} && id >= 1000)`);
}

const server = await startServer(serve, folder);
const browser = await launchBrowser();
await runTest(async () => {
  // The program's WebAssembly is held back until the keys are pressed, so that they come before it runs.
  let held = null;
  const heldBack = new Promise((resolve) => { held = resolve; });
  const page = await openPage(browser, server.url + '?probe=1', {
    before: (send) => send('Fetch.enable', { patterns: [{ urlPattern: '*.wasm' }] }),
    onEvent: (m) => { if (m.method === 'Fetch.requestPaused') held(m.params.requestId); },
    untilLoaded: false,
  });
  await page.waitFor("location.href.includes('probe=1') && !!document.getElementById('status') && " +
                     "document.getElementById('status').textContent.startsWith('Ready')");
  console.log(`before ${await page.waitFor(`document.querySelectorAll('#steps kbd').length && [
    document.querySelectorAll('#legend kbd').length, document.querySelectorAll('#steps kbd').length,
    document.querySelectorAll('#buttons button').length, earbench.started()].join(' ')`)}`);
  await page.click('#start');
  const [working, statusThen] = await page.evaluate("[earbench.keysWork(), document.getElementById('status').textContent]");
  await page.key('ArrowRight');
  await page.key('b');
  await page.send('Fetch.continueRequest', { requestId: await heldBack });
  await page.send('Fetch.disable');
  const heard = await heardAfter(page, 0, -1);
  console.log(`early ${working} ${JSON.stringify(statusThen)} ${heard}`);
  await page.waitFor('earbench.keysWork()');
  console.log(`running ${JSON.stringify(await page.evaluate("document.getElementById('status').textContent"))}`);

  // The program runs before Start, as it does as soon as its files are in, but no key reaches it.
  const second = await openPage(browser, server.url + '?probe=1');
  await second.waitFor('earbench.keysWork()');
  const waitingStatus = await second.evaluate("document.getElementById('status').textContent");
  await second.key('b');
  await new Promise((r) => setTimeout(r, 300));
  console.log(`waiting ${JSON.stringify(waitingStatus)} ${await second.evaluate('earbench.keyTimes().length')} ` +
    `[${await second.evaluate('[...new Set(earbench.probes().map((p) => p.left))].join(",")')}]`);
  await second.click('#start');
  console.log(`started ${JSON.stringify(await second.evaluate("document.getElementById('status').textContent"))}`);
  await second.send('Page.close');

  const pressesBefore = await page.evaluate('earbench.keyTimes().length');
  const params = { key: 'ArrowDown', code: 'ArrowDown', windowsVirtualKeyCode: 40, nativeVirtualKeyCode: 40 };
  await page.send('Input.dispatchKeyEvent', { type: 'keyDown', ...params });
  const REPEATS = 40;
  for (let i = 0; i < REPEATS; i++)
    await page.send('Input.dispatchKeyEvent', { type: 'keyDown', autoRepeat: true, ...params });
  await page.send('Input.dispatchKeyEvent', { type: 'keyUp', ...params });
  await new Promise((r) => setTimeout(r, 100));
  const presses = (await page.evaluate('earbench.keyTimes().length')) - pressesBefore;
  console.log(`held ${REPEATS} ${presses} ${await page.evaluate('earbench.keysWaiting()')}`);

  for (const b of await page.evaluate(`[...document.querySelectorAll('#buttons button')].map((b) => {
      const r = b.getBoundingClientRect(); return [b.dataset.key, Math.round(r.width), Math.round(r.height)]; })`))
    console.log(`button ${b.join(' ')}`);

  await page.send('Emulation.setTouchEmulationEnabled', { enabled: true, maxTouchPoints: 5 });
  // A phone's screen: the handheld's screen and the buttons fit its width, nothing to scroll sideways.
  await page.send('Emulation.setDeviceMetricsOverride', { width: 390, height: 844, deviceScaleFactor: 3, mobile: true });
  await new Promise((r) => setTimeout(r, 300));
  console.log(`phone ${await page.evaluate(`[document.documentElement.scrollWidth, Math.round(document.getElementById('screen').getBoundingClientRect().right),
    Math.round(Math.max(...[...document.querySelectorAll('#buttons button')].map((b) => b.getBoundingClientRect().right)))].join(' ')`)}`);
  const box = await page.evaluate(`(() => { const r = document.querySelector('#buttons button[data-key="A"]').getBoundingClientRect();
    return { x: r.x + r.width / 2, y: r.y + r.height / 2 }; })()`);
  const touchesBefore = await page.evaluate('earbench.keyTimes().length');
  const probesBefore = await page.evaluate('earbench.probes().length');
  await page.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x: box.x, y: box.y }] });
  await new Promise((r) => setTimeout(r, 80));
  await page.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
  const touchHeard = await heardAfter(page, probesBefore, heard);
  await new Promise((r) => setTimeout(r, 300));  // a second press, if one came, would have been given by now
  console.log(`touch ${(await page.evaluate('earbench.keyTimes().length')) - touchesBefore} ${touchHeard}`);

  // Escape asks below the screen, as in the window; another key goes on; Escape twice quits.
  const question = "!document.getElementById('question').hidden && document.getElementById('question').textContent";
  await page.key('Escape');
  console.log(`asked ${await page.waitFor(question)}`);
  await page.key('x');
  await page.waitFor(`!(${question})`);
  await page.key('Escape');
  await page.waitFor(question);
  await page.key('Escape');
  await page.evaluate('earbench.ended()');
  console.log(`quit ${await page.evaluate("document.getElementById('status').textContent")}`);
  if (page.console.some((l) => l.startsWith('exception')))
    throw new Error(page.console.join('\n'));
}, () => closeBoth(browser, server));
