// A short run of the invoke benchmark (bench/invoke_bench.mjs) on the test build for the development
// back end: on the start screen, the sign-in screen and the till screen (signed in, synchronisation
// running), the page's typed client and the bare script message both answer, and invoke stays
// within a loose multiple of the bare round trip taken in the same turns. A ratio holds under load
// where a time does not; the bound is loose because a Debug build spends more of each call in our
// own code than the optimised one does (the full run's goal is 1.2x).
//
// QUORVEL_TILL_BINARY   the program, built with QUORVEL_TEST_PROBES and -DQUORVEL_BACKEND=local
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';
import { runInvokeBench } from '../../bench/invoke_bench.mjs';

const { version } = JSON.parse(fs.readFileSync(new URL('../../frontend/package.json', import.meta.url), 'utf8'));
const LOOSE_RATIO = 2;

test('invoke from the page stays near the bare script-message round trip on each screen', async () => {
  const logged = [];
  const results = await runInvokeBench({
    binary: process.env.QUORVEL_TILL_BINARY,
    calls: 500,
    log: (line) => logged.push(line),
  });
  console.log(logged.join('\n'));
  assert.deepEqual(Object.keys(results), ['start screen', 'sign-in screen', 'till screen']);
  for (const [screen, r] of Object.entries(results)) {
    assert.equal(r.version, version, screen);
    assert.equal(r.echoed, true, screen);
    assert.ok(r.bare.mean > 0 && r.invoke.mean > 0, `${screen}: ${JSON.stringify(r)}`);
    assert.ok(r.ratio <= LOOSE_RATIO, `${screen}: invoke ${r.invoke.mean} ms against bare ${r.bare.mean} ms`);
  }
});
