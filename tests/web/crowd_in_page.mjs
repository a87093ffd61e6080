// A crowd test: three listeners in two browsers take the test on earbench-serve on FOLDER, each in a
// browser of their own (a fresh profile), the third twice in the same one (a reload, then a second
// log). Each saves a log of the first sound; the page sends the listener's id, alias, browser,
// audio output and the digest of that sound's clips as it received them. Meanwhile the organiser watches the results page, signed in with
// the secret of SERVE_OPTION's --results-secret-file, in a tab of the first browser. Prints
//   intro TEXT                (what the page shows before Start, from the first listener)
//   results N TEXT            (the results page's listeners line after N listeners' logs)
//   chart WIDTH               (the width of the results page's chart as drawn, at the end)
//   listener N ID             (the id each listener's page gave, N = 1, 2, 3, and 3 again)
//   log NAME STORED-AS        (once the server has it)
//   digest HEX                (the first sound's clips' digest from the files as the server serves them)
//   node crowd_in_page.mjs SERVE FOLDER FIRST_BROWSER THIRD_BROWSER [SERVE_OPTION...]
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { startBrowser, startServer } from './browser.mjs';
import { deadline, runTest } from './processes.mjs';

const [serve, folder, firstKind, thirdKind, ...serveOptions] = process.argv.slice(2);

async function takeTest(page, alias) {
  await page.waitFor("document.getElementById('status').textContent.startsWith('Ready')");
  if (alias)
    await page.evaluate(`(() => { const f = document.getElementById('alias'); f.value = ${JSON.stringify(alias)};
                                  f.dispatchEvent(new Event('input')); })()`);
  await page.click('#start');
  await page.waitFor('earbench.keysWork()');
  const before = await page.evaluate('earbench.uploads().length');
  await page.key('ArrowLeft');
  await page.key('Enter');
  await page.waitFor(`earbench.uploads().length > ${before} && earbench.uploads().every((u) => u.state === 'stored')`);
  const uploads = await page.evaluate('earbench.uploads()');
  for (const u of uploads.slice(before))
    console.log(`log ${u.name} ${u.stored}`);
  return page.evaluate("localStorage.getItem('earbench-listener')");
}

// The first sound's digest by the rule of SHA256SUMS, from its clips as served whole (not as the
// page got them).
async function servedDigest(url) {
  const test = await (await fetch(url + 'api/test')).json();
  const lines = [];
  for (const { path } of test.groups[1].clips) {
    const bytes = Buffer.from(await (await fetch(url + 'files/' + path)).arrayBuffer());
    lines.push([Buffer.from(path), createHash('sha256').update(bytes).digest('hex') + '  ' + path + '\n']);
  }
  lines.sort((a, b) => Buffer.compare(a[0], b[0]));
  return createHash('sha256').update(lines.map((l) => l[1]).join('')).digest('hex');
}

// The organiser signs in on the results page with the secret the server wrote.
async function openResults(browser, url) {
  const secret = readFileSync(serveOptions[serveOptions.indexOf('--results-secret-file') + 1], 'utf8').trim();
  const page = await browser.open(url + 'results');
  await page.waitFor("document.querySelector('input[name=secret]')");
  await page.go(() => page.evaluate(`(() => { document.querySelector('input[name=secret]').value = ${JSON.stringify(secret)};
                                              document.querySelector('form').submit(); })()`));
  await page.waitFor("document.getElementById('listeners')");
  return page;
}

async function showResults(results, n) {
  await results.go(() => results.evaluate('location.reload()'));
  await results.waitFor("document.getElementById('listeners')");
  console.log(`results ${n} ` + await results.evaluate("document.getElementById('listeners').textContent"));
}

// A step that never ends fails the test with its name rather than holding the suite up.
let step = 'the start';
deadline(180, () => 'at ' + step);

const server = await startServer(serve, folder, serveOptions);
const browsers = [];
await runTest(async () => {
  const listeners = [[firstKind, 'Ann'], [firstKind, ''], [thirdKind, 'Bo \u00e9']];
  let results = null;
  for (const [n, [kind, alias]] of listeners.entries()) {
    step = `listener ${n + 1}'s ${kind}`;
    const browser = await startBrowser(kind);
    browsers.push(browser);
    step = `listener ${n + 1}`;
    if (!results)
      results = await openResults(browser, server.url);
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
    step = `the results after listener ${n + 1}`;
    await showResults(results, n + 1);
  }
  await results.waitFor("document.querySelector('img') && document.querySelector('img').complete");
  console.log('chart ' + await results.evaluate("document.querySelector('img').naturalWidth"));
  console.log('digest ' + await servedDigest(server.url));
}, async () => {
  step = 'closing';
  for (const browser of browsers)
    await browser.close();
  await server.stop();
  process.stderr.write(server.log());
});
