// Which sounds the page loads when a listener has started the test and played nothing: the cues,
// the first sound and the next, and nothing more until the listener goes on. Prints
//   requested G G …      (the sounds in the order their segments were asked for, once each)
//   stored N of M        (segments stored of those asked for)
//   node load_order.mjs SERVE FOLDER
import { launchBrowser, openPage, startServer } from './browser.mjs';
import { deadline, runTest } from './processes.mjs';

const [serve, folder] = process.argv.slice(2);
deadline(150);
const server = await startServer(serve, folder);
const browser = await launchBrowser();
await runTest(async () => {
  const page = await openPage(browser, server.url);
  await page.click('#start');
  await page.waitFor('earbench.keysWork()');
  // Until nothing more is asked for and all that was is in, for a second.
  let last = '', still = 0;
  while (still < 10) {
    await new Promise((r) => setTimeout(r, 100));
    const now = await page.evaluate('JSON.stringify([earbench.clips().requested.length, earbench.clips().segments.length])');
    const [asked, stored] = JSON.parse(now);
    still = now === last && asked === stored ? still + 1 : 0;
    last = now;
  }
  const clips = await page.evaluate('earbench.clips()');
  const order = [];
  for (const r of clips.requested)
    if (!order.includes(r.group))
      order.push(r.group);
  console.log(`requested ${order.join(' ')}`);
  console.log(`stored ${clips.segments.length} of ${clips.requested.length}`);
}, async () => {
  await browser.close();
  await server.stop();
});
