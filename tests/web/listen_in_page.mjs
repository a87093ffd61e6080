// Two listeners take the test in the page in real time, one after the other, on earbench-serve on
// FOLDER, whose clips are marked (the left channel holds the clip's id). The first moves to a
// candidate's column and plays the original (A), the candidate (B) and the original again: each
// press must switch what the worklet takes to that clip; then both save, the second while the
// server is down, which the page must ride out: it keeps the log and sends it again once the
// server is back. Prints
//   heard ID ID ID            (the clips heard after the three presses)
//   kept NAME                 (a log the page held while the server was down)
//   log NAME STORED-AS        (once the server has it)
//   node listen_in_page.mjs SERVE FOLDER chromium|firefox
import { closeBoth, startBrowser, startServer } from './browser.mjs';
import { deadline, runTest } from './processes.mjs';

const [serve, folder, kind] = process.argv.slice(2);
deadline(150);

async function startListener(browser, url) {
  const page = await browser.open(url + '?probe=1');
  await page.waitFor("document.getElementById('status').textContent.startsWith('Ready')");
  await page.click('#start');
  await page.waitFor('earbench.keysWork()');
  return page;
}

// Presses a key and waits for the first clip other than `from` that the worklet takes after it.
async function pressAndHear(page, key, from) {
  const before = await page.evaluate('earbench.probes().length');
  await page.key(key);
  return page.waitFor(`earbench.probes().slice(${before}).map((p) => p.left).find((id) => id !== ${from} && id >= 1000)`);
}

async function save(page, whileDown) {
  await page.key('ArrowLeft');
  await page.key('Enter');
  if (whileDown) {
    await page.waitFor("earbench.uploads().length > 0 && earbench.uploads()[0].state === 'waiting'");
    for (const u of await page.evaluate('earbench.uploads()'))
      console.log(`kept ${u.name}`);
    await whileDown();
  }
  await page.waitFor("earbench.uploads().length > 0 && earbench.uploads().every((u) => u.state === 'stored')");
  for (const u of await page.evaluate('earbench.uploads()'))
    console.log(`log ${u.name} ${u.stored}`);
}

let server = await startServer(serve, folder);
const browser = await startBrowser(kind);
await runTest(async () => {
  const first = await startListener(browser, server.url);
  await first.key('ArrowRight');
  const a = await pressAndHear(first, 'a', -1);
  const b = await pressAndHear(first, 'b', a);
  const again = await pressAndHear(first, 'a', b);
  console.log(`heard ${a} ${b} ${again}`);
  await save(first);
  const second = await startListener(browser, server.url);
  // The server goes down once the second page has all of the sound it saves: a log whose sound is
  // still arriving waits for it (its digest) before it is sent at all.
  const sound = (await first.evaluate('earbench.uploads()[0].name')).match(/^[^_]*_(.*)_log\d+\.txt$/)[1];
  await second.waitFor(`earbench.soundDigest(${JSON.stringify(sound)}) !== null`);
  await server.stop();
  const address = server.url.replace(/^http:\/\/|\/$/g, '');
  await save(second, async () => { server = await startServer(serve, folder, ['--listen', address]); });
  for (const page of [first, second])
    if (page.console.some((l) => l.startsWith('exception')))
      throw new Error(page.console.join('\n'));
}, () => closeBoth(browser, server));
