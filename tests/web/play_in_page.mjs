// Plays a button script in the page, in virtual time: earbench-serve on FOLDER (with SERVE_OPTION
// unless it is "-"), the page at ?virtual=1, and at each line's frame the keys (INPUT "keys") or
// the gamepad buttons (INPUT "pad") that press and release its buttons, given while the program
// waits at the start of that pass. At the end, writes the screen to SCREEN_OUT and prints
//   audio FRAMES FNV1A        (what the worklet took)
//   waits N                   (reads of the program that waited for clips not yet in)
//   log NAME STORED-AS        (each log the page sent, once the server has it)
// With LINK ("MBITS LATENCY_MS"), Chromium's network emulation slows the page's link from the start.
//   node play_in_page.mjs SERVE SERVE_OPTION FOLDER INPUT SCRIPT FRAMES CLOCK SCREEN_OUT [LINK]
import { readFileSync, writeFileSync } from 'node:fs';
import { BUTTON_KEYS, closeBoth, launchBrowser, openPage, startServer } from './browser.mjs';
import { deadline, runTest } from './processes.mjs';

const [serve, serveOption, folder, input, scriptPath, frames, clock, screenOut, link] = process.argv.slice(2);
deadline(180);

// A gamepad of the browser's standard layout, in place of navigator.getGamepads (no pad is plugged
// in here): its buttons by index, as the page reads them.
const PAD_INDEX = { cross: 0, circle: 1, square: 2, triangle: 3, l: 4, r: 5, select: 8, start: 9, up: 12, down: 13, left: 14, right: 15 };
const PLUG_PAD = `(() => {
  const pad = { index: 0, connected: true, mapping: 'standard', buttons: Array.from({ length: 17 }, () => ({ pressed: false, value: 0 })) };
  navigator.getGamepads = () => [pad];
  window.testPad = pad;
})()`;

// The page's answer to EXPRESSION within a minute; past that, what the page had loaded and said, so
// that a program that waits for ever is seen, and why.
async function within(page, expression) {
  let timer;
  const late = new Promise((resolve, reject) => {
    timer = setTimeout(async () => {
      const state = await page.evaluate(`JSON.stringify({ status: document.getElementById('status').textContent,
        messages: document.getElementById('messages').textContent, clips: earbench.clips() })`).catch((e) => e.message);
      reject(new Error(`no answer to ${expression} within 60 s: ${state}\n${page.console.join('\n')}`));
    }, 60000);
  });
  try {
    return await Promise.race([page.evaluate(expression), late]);
  } finally {
    clearTimeout(timer);
  }
}

async function give(page, button, down) {
  if (input === 'pad')
    await page.evaluate(`testPad.buttons[${PAD_INDEX[button]}].pressed = ${down}; pollPads()`);
  else
    await page.key(BUTTON_KEYS[button], down ? 'down' : 'up');
}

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

const server = await startServer(serve, folder, serveOption === '-' ? [] : serveOption.split(' '));
const browser = await launchBrowser();
await runTest(async () => {
  const [mbits, latency] = (link || '').split(' ').map(Number);
  const before = link ? async (send) => {
    await send('Network.enable');
    await send('Network.emulateNetworkConditions', { offline: false, latency, downloadThroughput: (mbits * 1e6) / 8,
                                                     uploadThroughput: (mbits * 1e6) / 8 });
  } : undefined;
  const page = await openPage(browser, `${server.url}?virtual=1&frames=${frames}&clock=${clock}`, { before });
  await page.waitFor("document.getElementById('status').textContent.startsWith('Ready')");
  if (input === 'pad')
    await page.evaluate(PLUG_PAD);
  await page.click('#start');
  let held = [];
  for (const [frame, buttons] of parseScript(readFileSync(scriptPath, 'utf8'))) {
    const at = await within(page, `earbench.stepTo(${frame})`);
    if (at !== frame)
      throw new Error(`the program did not stop at pass ${frame} (${at})`);
    for (const b of held.filter((b) => !buttons.includes(b)))
      await give(page, b, false);
    const pressed = buttons.filter((b) => !held.includes(b));
    if (pressed.length > 1)
      throw new Error(`frame ${frame}: one key press a pass`);
    for (const b of pressed)
      await give(page, b, true);
    held = buttons;
  }
  await page.evaluate(`earbench.run(${frames})`);
  await within(page, 'earbench.ended()');
  writeFileSync(screenOut, await page.evaluate('earbench.screen()'), 'latin1');
  const audio = await page.evaluate('earbench.audio()');
  console.log(`audio ${audio.frames} ${audio.fnv}`);
  console.log(`waits ${await page.evaluate('earbench.clips().waits')}`);
  await page.waitFor("earbench.uploads().every((u) => u.state === 'stored')");
  for (const u of await page.evaluate('earbench.uploads()'))
    console.log(`log ${u.name} ${u.stored}`);
  if (page.console.some((l) => l.startsWith('exception')))
    throw new Error(page.console.join('\n'));
}, () => closeBoth(browser, server));
