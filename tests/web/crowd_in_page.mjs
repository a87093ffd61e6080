// A crowd test: three listeners in two browsers take the test on earbench-serve on FOLDER, each in a
// browser of their own (a fresh profile), the third twice in the same one (a reload, then a second
// log). Each saves a log; the page sends the listener's id, alias, browser, audio output and the
// digest of the clips it received. Prints
//   intro TEXT                (what the page shows before Start, from the first listener)
//   listener N ID             (the id each listener's page gave, N = 1, 2, 3, and 3 again)
//   log NAME STORED-AS        (once the server has it)
//   digest HEX                (the clips' digest from the files as the server serves them)
//   node crowd_in_page.mjs SERVE FOLDER FIRST_BROWSER THIRD_BROWSER [SERVE_OPTION...]
import { createHash } from 'node:crypto';
import { startBrowser, startServer } from './browser.mjs';

const [serve, folder, firstKind, thirdKind, ...serveOptions] = process.argv.slice(2);

async function takeTest(page, alias) {
  await page.waitFor("document.getElementById('status').textContent.startsWith('Ready')");
  if (alias)
    await page.evaluate(`(() => { const f = document.getElementById('alias'); f.value = ${JSON.stringify(alias)};
                                  f.dispatchEvent(new Event('input')); })()`);
  await page.click('#start');
  await page.waitFor('earbench.keysWork() && earbench.clipsDigest()');
  const before = await page.evaluate('earbench.uploads().length');
  await page.key('ArrowLeft');
  await page.key('Enter');
  await page.waitFor(`earbench.uploads().length > ${before} && earbench.uploads().every((u) => u.state === 'stored')`);
  const uploads = await page.evaluate('earbench.uploads()');
  for (const u of uploads.slice(before))
    console.log(`log ${u.name} ${u.stored}`);
  return page.evaluate("localStorage.getItem('earbench-listener')");
}

// The digest by the rule of SHA256SUMS, from the files as served whole (not as the page got them).
async function servedDigest(url) {
  const test = await (await fetch(url + 'api/test')).json();
  const lines = [];
  for (const f of test.files) {
    if (f.path === 'config.txt')
      continue;
    const bytes = Buffer.from(await (await fetch(url + 'files/' + f.path)).arrayBuffer());
    lines.push([Buffer.from(f.path), createHash('sha256').update(bytes).digest('hex') + '  ' + f.path + '\n']);
  }
  lines.sort((a, b) => Buffer.compare(a[0], b[0]));
  return createHash('sha256').update(lines.map((l) => l[1]).join('')).digest('hex');
}

const server = await startServer(serve, folder, serveOptions);
const browsers = [];
let failed = false;
try {
  const listeners = [[firstKind, 'Ann'], [firstKind, ''], [thirdKind, 'Bo \u00e9']];
  for (const [n, [kind, alias]] of listeners.entries()) {
    const browser = await startBrowser(kind);
    browsers.push(browser);
    const page = await browser.open(server.url);
    if (n === 0) {
      await page.waitFor("!document.getElementById('introduction').hidden");
      console.log('intro ' + JSON.stringify(await page.evaluate("document.getElementById('introduction').textContent")));
    }
    console.log(`listener ${n + 1} ${await takeTest(page, alias)}`);
    if (n === 2) {  // the same listener comes back and takes it again
      const again = await browser.open(server.url);
      console.log(`listener ${n + 1} ${await takeTest(again, '')}`);
    }
  }
  console.log('digest ' + await servedDigest(server.url));
} catch (e) {
  console.error(e.stack);
  failed = true;
} finally {
  for (const browser of browsers)
    await browser.close();
  await server.stop();
  process.stderr.write(server.log());
}
process.exit(failed ? 1 : 0);
