// Each log goes with the digest of its own sound's clips as the page received them. The listener
// saves the first sound's log while the last segment of that sound is held back on its way (and
// the later sounds are not loaded yet): the page holds the log until the segment is in, then sends
// it. Then the listener goes on to the second sound and saves its log too. Prints
//   held STATE DIGEST       (the first log's upload while its sound's last segment is held back,
//                            and the page's digest of that sound then)
//   requested G G …         (the sounds whose segments were asked for, once the first log is stored)
//   log NAME STORED DIGEST  (each log once the server has it, with the digest the page sent)
//   node digest_in_page.mjs SERVE FOLDER [SERVE_OPTION...]
import { closeBoth, launchBrowser, openPage, startServer } from './browser.mjs';
import { deadline, runTest } from './processes.mjs';

const [serve, folder, ...serveOptions] = process.argv.slice(2);
deadline(150);

// Holds back the request for the first sound's last segment until release() is called; every other
// request goes on at once.
async function holdLastSegment(url) {
  const test = await (await fetch(url + 'api/test')).json();
  const segments = test.groups[1].segments;
  const held = url + segments[segments.length - 1].url;
  let pausedId = null, released = false, send = null;
  return {
    sound: test.groups[1].name,
    async before(pageSend) {
      send = pageSend;
      await send('Fetch.enable', { patterns: [{ urlPattern: '*/clips/*' }] });
    },
    onEvent(m) {
      if (m.method !== 'Fetch.requestPaused')
        return;
      if (m.params.request.url === held && !released)
        pausedId = m.params.requestId;
      else
        send('Fetch.continueRequest', { requestId: m.params.requestId });
    },
    heldBack: () => pausedId !== null,
    async release() {
      released = true;
      await send('Fetch.continueRequest', { requestId: pausedId });
    },
  };
}

async function saveAndPrint(page, expectHold, hold) {
  const before = await page.evaluate('earbench.uploads().length');
  await page.key('ArrowLeft');
  await page.key('Enter');
  await page.waitFor(`earbench.uploads().length > ${before}`);
  if (expectHold) {
    const state = await page.waitFor(`earbench.uploads()[${before}].state === 'holding' && 'holding'`);
    console.log(`held ${state} ${await page.evaluate(`earbench.soundDigest(${JSON.stringify(hold.sound)})`)}`);
    await hold.release();
  }
  await page.waitFor(`earbench.uploads().length > ${before} && earbench.uploads().every((u) => u.state === 'stored')`);
  const u = (await page.evaluate('earbench.uploads()'))[before];
  if (expectHold) {
    const order = [];
    for (const r of (await page.evaluate('earbench.clips()')).requested)
      if (!order.includes(r.group))
        order.push(r.group);
    console.log(`requested ${order.join(' ')}`);
  }
  console.log(`log ${u.name} ${u.stored} ${u.digest}`);
}

const server = await startServer(serve, folder, serveOptions);
const browser = await launchBrowser();
await runTest(async () => {
  const hold = await holdLastSegment(server.url);
  const page = await openPage(browser, server.url, { before: (send) => hold.before(send), onEvent: (m) => hold.onEvent(m) });
  await page.click('#start');
  await page.waitFor('earbench.keysWork()');
  for (let i = 0; !hold.heldBack(); i++) {
    if (i > 1000)
      throw new Error('the first sound\'s last segment was never asked for');
    await new Promise((r) => setTimeout(r, 20));
  }
  await saveAndPrint(page, true, hold);
  await page.key('ArrowDown');  // the next sound, in the sample select room
  await saveAndPrint(page, false, hold);
}, () => closeBoth(browser, server));
