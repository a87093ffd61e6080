// The static export: earbench-serve --export writes the test into a new folder, Debian's nginx
// serves it with the export's own nginx-earbench-static.conf (on loopback ports), and an
// earbench-serve --logs-only on FOLDER takes the logs of that page alone. A listener takes the
// test in Chromium from nginx and saves a log. Prints
//   header NAME VALUE         (the isolation headers of nginx's answer for the page)
//   log NAME STORED-AS        (once the log server has it)
//   foreign STATUS            (a post from a page of another origin)
//   node export_in_page.mjs SERVE NGINX FOLDER WORK
import { spawn } from 'node:child_process';
import { readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { createServer } from 'node:net';
import { startBrowser } from './browser.mjs';
import { deadline, own, runTest, waitingFor } from './processes.mjs';

const [serve, nginx, folder, work] = process.argv.slice(2);
deadline(150);

function freePort() {
  return new Promise((resolve) => {
    const server = createServer().listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function run(program, args) {
  const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  own(child);
  const output = { out: '', err: '' };
  child.stdout.on('data', (d) => { output.out += d; });
  child.stderr.on('data', (d) => { output.err += d; });
  const ended = new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? signal)));
  return { child, output, ended };
}

async function until(test, what) {
  for (let i = 0; i < 200; i++) {
    if (await test())
      return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('timed out waiting for ' + what);
}

const sitePort = await freePort(), logsPort = await freePort();
const site = `http://127.0.0.1:${sitePort}`, logs = `http://127.0.0.1:${logsPort}`;
const exported = run(serve, ['--export', `${work}/site`, '--logs-url', logs, folder]);
if ((await waitingFor('the export', exported.ended)) !== 0)
  throw new Error('export: ' + exported.output.err);

// The export's server block, made to run here: its port, without the certificate (plain http on
// the browser's own machine is a secure context), nginx's own files in WORK.
let block = readFileSync(`${work}/site/nginx-earbench-static.conf`, 'utf8')
  .replace('listen 443 ssl;', `listen 127.0.0.1:${sitePort};`)
  .replace(/ *ssl_certificate.*\n/g, '');
mkdirSync(`${work}/temp`, { recursive: true });
writeFileSync(`${work}/nginx.conf`, `daemon off;\nworker_processes 1;\npid ${work}/nginx.pid;\nerror_log ${work}/error.log;\n` +
  `events {}\nhttp {\naccess_log off;\nclient_body_temp_path ${work}/temp;\nproxy_temp_path ${work}/temp;\n` +
  `fastcgi_temp_path ${work}/temp;\nuwsgi_temp_path ${work}/temp;\nscgi_temp_path ${work}/temp;\n${block}}\n`);
const web = run(nginx, ['-c', `${work}/nginx.conf`, '-p', work]);
const intake = run(serve, ['--listen', `127.0.0.1:${logsPort}`, '--logs-only', site, folder]);
let browser = null;
await runTest(async () => {
  await until(async () => (await fetch(site + '/').catch(() => null))?.ok, 'nginx');
  await until(() => intake.output.out.includes('Taking logs at'), 'the log server');
  const answer = await fetch(site + '/');
  for (const name of ['cross-origin-opener-policy', 'cross-origin-embedder-policy'])
    console.log(`header ${name} ${answer.headers.get(name)}`);
  browser = await startBrowser('chromium');
  const page = await browser.open(site + '/');
  await page.waitFor("document.getElementById('status').textContent.startsWith('Ready')");
  await page.click('#start');
  await page.waitFor('earbench.keysWork()');
  await page.key('ArrowLeft');
  await page.key('Enter');
  await page.waitFor("earbench.uploads().length > 0 && earbench.uploads().every((u) => u.state === 'stored')");
  for (const u of await page.evaluate('earbench.uploads()'))
    console.log(`log ${u.name} ${u.stored}`);
  const foreign = await fetch(logs + '/api/logs', { method: 'POST', body: 'x',
    headers: { Origin: 'http://127.0.0.1:9', 'X-Upload-Id': '0'.repeat(32) } });
  console.log(`foreign ${foreign.status} ${foreign.headers.get('access-control-allow-origin')}`);
  if (page.console.some((l) => l.startsWith('exception')))
    throw new Error(page.console.join('\n'));
}, async () => {
  if (browser)
    await browser.close();
  for (const p of [web, intake]) {
    p.child.kill('SIGTERM');
    await waitingFor(`${p.child.spawnfile} to stop`, p.ended);
  }
  process.stderr.write(intake.output.err + readFileSync(`${work}/error.log`, 'utf8'));
});
