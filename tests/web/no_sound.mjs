// A listener whose browser has no sound device: Firefox with no sound server to play into. The
// program runs all the same, and the page says why nothing is heard. Prints
//   running STATUS
//   sound TEXT                (what the page says about the sound)
//   node no_sound.mjs SERVE FOLDER
import { closeBoth, startBrowser, startServer } from './browser.mjs';
import { deadline, runTest } from './processes.mjs';

const [serve, folder] = process.argv.slice(2);
deadline(150);
const server = await startServer(serve, folder);
const browser = await startBrowser('firefox', { sound: false });
await runTest(async () => {
  const page = await browser.open(server.url);
  await page.waitFor("document.getElementById('status').textContent.startsWith('Ready')");
  await page.click('#start');
  await page.waitFor('earbench.keysWork()');
  console.log(`running ${await page.evaluate("document.getElementById('status').textContent")}`);
  console.log(`sound ${await page.waitFor("!document.getElementById('sound').hidden && document.getElementById('sound').textContent")}`);
}, () => closeBoth(browser, server));
