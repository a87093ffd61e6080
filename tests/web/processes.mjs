// What a page script starts (browsers, earbench-serve, sound servers) ends with the script, however
// the script ends; and a script still waiting at its deadline says what it waits for and ends failed,
// rather than holding the suite up until the suite's own timeout kills it with nothing said.
const started = new Set();  // { child, group }: group, when the child leads a process group of its own
const waits = new Map();    // what the script waits for now, by a number of its own
let nextWait = 1;

// Ends child (and its process group, for a browser with helper processes) when the script ends.
export function own(child, { group = false } = {}) {
  const entry = { child, group };
  started.add(entry);
  if (!group)
    child.on('exit', () => started.delete(entry));
  return () => started.delete(entry);  // for a group already ended by its owner
}

// promise, remembered as what the script waits for until it settles.
export function waitingFor(what, promise) {
  const id = nextWait++;
  waits.set(id, what);
  return promise.finally(() => waits.delete(id));
}

// A browser command's parameters, short, for that line.
export function describe(params) {
  const text = JSON.stringify(params.expression ?? params.url ?? params.type ?? '');
  return text.length > 100 ? text.slice(0, 100) + '...' : text;
}

// A test script's body, then its clean-up whatever happened; the script ends with status 1 (the
// error's stack on standard error) when the body threw, else 0.
export async function runTest(body, cleanUp) {
  let failed = false;
  try {
    await body();
  } catch (e) {
    console.error(e.stack);
    failed = true;
  } finally {
    await cleanUp();
  }
  process.exit(failed ? 1 : 0);
}

// Evaluates expression in a page (evaluate) every 20 ms until it gives a true value, which it
// returns; past ms, fails with the page's console lines.
export async function pollPage(evaluate, expression, ms, consoleLines) {
  const until = Date.now() + ms;
  for (;;) {
    const value = await evaluate(expression);
    if (value)
      return value;
    if (Date.now() > until)
      throw new Error('timed out waiting for ' + expression + '\n' + consoleLines.join('\n'));
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Past seconds, the script prints what it waits for (and say(), when given) and ends with status 1.
export function deadline(seconds, say = () => '') {
  setTimeout(() => {
    const what = [...waits.values()];
    console.error(`the script ran past its ${seconds} s ${say()}; waiting for: ${what.length ? what.join('; ') : 'nothing of a browser or server'}`);
    process.exit(1);
  }, seconds * 1000).unref();
}

function endAll() {
  for (const { child, group } of started) {
    try {
      process.kill(group ? -child.pid : child.pid, 'SIGKILL');
    } catch (e) {  // already gone
    }
  }
  started.clear();
}

process.on('exit', endAll);
for (const [signal, status] of [['SIGTERM', 143], ['SIGINT', 130], ['SIGHUP', 129]])
  process.on(signal, () => process.exit(status));
