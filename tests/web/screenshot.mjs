// The page's picture in docs/web-page.png, taken by headless Chromium on the demo test in the
// home room: node tests/web/screenshot.mjs build/bin/earbench-serve build/demo/earbench docs/web-page.png
import { writeFileSync } from 'node:fs';
import { launchBrowser, openPage, startServer } from './browser.mjs';

const [serve, folder, out] = process.argv.slice(2);
const server = await startServer(serve, folder);
const browser = await launchBrowser();
try {
  const page = await openPage(browser, server.url);
  await page.send('Emulation.setDeviceMetricsOverride', { width: 1100, height: 720, deviceScaleFactor: 1, mobile: false });
  await page.waitFor("document.getElementById('status').textContent.startsWith('Ready')");
  await page.click('#start');
  await page.waitFor('earbench.keysWork()');
  for (const key of ['l', 'ArrowRight', 'y', 'ArrowDown', 'ArrowDown'])
    await page.key(key);
  await new Promise((r) => setTimeout(r, 500));
  const shot = await page.send('Page.captureScreenshot', { format: 'png' });
  writeFileSync(out, Buffer.from(shot.data, 'base64'));
} finally {
  await browser.close();
  await server.stop();
}
