// Long work, short form: cash sales in a row through the real window of a development build against
// the development back end and its printer double (lib/long-work.mjs), with what must hold over a
// long run held over a short one: at rest the bridge holds no lease and no statement, the page's
// elements, listeners and timers do not grow with the sales, and the program's memory stays within
// a loose bound of its figure after the first samples, less what the webview alone keeps of the same
// typing (lib/input-floor.mjs). The full run is tests/e2e/long_work.mjs.
//
// QUORVEL_TILL_BINARY   the program, built with -DQUORVEL_BACKEND=local
// QUORVEL_INPUT_FLOOR   bench/input_floor
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { runInputFloor } from './lib/input-floor.mjs';
import { formatFloor, formatSamples, judge, startLongWork, WEBVIEW_ENV } from './lib/long-work.mjs';

const SALES = 30;
const EVERY = 15;

test(`${SALES} cash sales in a row leave the bridge, the page and the program's memory where ${EVERY} left them`, async () => {
  const run = await startLongWork({ sales: SALES, every: EVERY });
  try {
    await run.sell();
  } finally {
    await run.close();
  }
  const floor = await runInputFloor({
    binary: process.env.QUORVEL_INPUT_FLOOR,
    sales: SALES,
    every: EVERY,
    lines: run.lines,
    env: WEBVIEW_ENV,
  });
  console.log(formatSamples(run.samples));
  console.log(formatFloor(floor));
  // A loose bound: over a short run the program's memory is still settling.
  assert.deepEqual(judge(run.samples, { base: EVERY, memoryBound: 1.25, floor }), []);
});
