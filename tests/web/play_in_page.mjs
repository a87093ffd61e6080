// Plays a button script in the page, in virtual time: earbench-serve on FOLDER, the page at
// ?virtual=1, and at each line's frame the keys that press and release its buttons, given while the
// program waits at the start of that pass. At the end, writes the screen to SCREEN_OUT and prints
//   audio FRAMES FNV1A        (what the worklet took)
//   log NAME STORED-AS        (each log the page sent, once the server has it)
//   node play_in_page.mjs SERVE FOLDER SCRIPT FRAMES CLOCK SCREEN_OUT
import { readFileSync, writeFileSync } from 'node:fs';
import { BUTTON_KEYS, launchBrowser, openPage, startServer } from './browser.mjs';

const [serve, folder, scriptPath, frames, clock, screenOut] = process.argv.slice(2);

// [frame, [button names]] per line.
function parseScript(text) {
  const lines = [];
  for (const raw of text.split('\n')) {
    const line = raw.replace(/#.*/, '').trim();
    if (!line)
      continue;
    const [frame, buttons] = line.split(/\s+/);
    lines.push([Number(frame), buttons === '-' ? [] : buttons.toLowerCase().split('+')]);
  }
  return lines;
}

const server = await startServer(serve, folder);
const browser = await launchBrowser();
let failed = false;
try {
  const page = await openPage(browser, `${server.url}?virtual=1&frames=${frames}&clock=${clock}`);
  await page.waitFor("document.getElementById('status').textContent.startsWith('Ready')");
  await page.click('#start');
  let held = [];
  for (const [frame, buttons] of parseScript(readFileSync(scriptPath, 'utf8'))) {
    const at = await page.evaluate(`earbench.stepTo(${frame})`);
    if (at !== frame)
      throw new Error(`the program did not stop at pass ${frame} (${at})`);
    for (const b of held.filter((b) => !buttons.includes(b)))
      await page.key(BUTTON_KEYS[b], 'up');
    const pressed = buttons.filter((b) => !held.includes(b));
    if (pressed.length > 1)
      throw new Error(`frame ${frame}: one key press a pass`);
    for (const b of pressed)
      await page.key(BUTTON_KEYS[b], 'down');
    held = buttons;
  }
  await page.evaluate(`earbench.run(${frames})`);
  await page.evaluate('earbench.ended()');
  writeFileSync(screenOut, await page.evaluate('earbench.screen()'), 'latin1');
  const audio = await page.evaluate('earbench.audio()');
  console.log(`audio ${audio.frames} ${audio.fnv}`);
  await page.waitFor("earbench.uploads().every((u) => u.state === 'stored')");
  for (const u of await page.evaluate('earbench.uploads()'))
    console.log(`log ${u.name} ${u.stored}`);
  if (page.console.some((l) => l.startsWith('exception')))
    throw new Error(page.console.join('\n'));
} catch (e) {
  console.error(e.stack);
  failed = true;
} finally {
  await browser.close();
  await server.stop();
  process.stderr.write(server.log());
}
process.exit(failed ? 1 : 0);
