// The page's invoke round trip, timed from the till's page in the real program's window under Xvfb
// (the e2e harness: WebKitWebDriver, fresh folders), against a bare script-message round trip
// through WebKitGTK taken in the same turns:
//   - invoke: the page's typed client (frontend/src/lib/native) calling appVersion(), that is
//     invoke("plugin:app|version"): the page-side script's frame, the shell's command channel, its
//     ACL check and the app plugin, the reply's way back and its parse;
//   - bare: postMessage to the test probes' echo handler (shell/test_probes.hpp), which answers with
//     the message's own value at once, sending a text as long as invoke's frame.
// Both need a test build with its probes on (QUORVEL_TEST_PROBES): the page lends the benchmark its
// native client, and the shell registers the echo handler. Batches of ten of each are taken in
// turn, the order swapped every batch, so that both see the same machine.
//
// Measured on the start screen of a fresh till; with `screens`, again on the sign-in screen (the
// till named) and on the till screen (signed in as a cashier of the development back end's demo
// store, synchronisation running), which needs a build for the development back end
// (-DQUORVEL_BACKEND=local) and the back end's ports free (startTillBackend waits for them).
//
// The page's clock (performance.now()) ticks in whole milliseconds here, so single round trips are
// timed in batches of ten: p50 and p99 are those of the per-call mean of each batch; the mean over
// all calls is exact.
//
// The full run (Release, with the probes, for the development back end):
//   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_TEST_PROBES=ON \
//       -DQUORVEL_BACKEND=local && cmake --build build-release -j3 --target quorvel-till && \
//     node bench/invoke_bench.mjs build-release/src/app/quorvel-till
// tests/e2e/invoke_round_trip.test.mjs runs a short one in the Debug build for the back end.
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startTillBackend } from '../tests/e2e/lib/dev-backend.mjs';
import { openHarness } from '../tests/e2e/lib/harness.mjs';
import { startProgram, tillPage, TIME_ZONE } from '../tests/e2e/lib/till-page.mjs';
import { spread } from './bridge_window_bench.mjs';

export const FULL_CALLS = 5000;
// A cashier of the development back end's demo store.
export const CASHIER = { name: 'Zawadi Njoroge', phone: '0711000202', pin: '1111' };
const TILL_NAME = 'Front Counter';

// Runs in the page: batches of ten of each kind in turn; gives the per-call mean of each batch, the
// totals, and what the two calls answered.
const ROUND_TRIPS = `const [calls, done] = arguments;
  (async () => {
    const native = window.__QUORVEL_NATIVE__;
    const echo = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorvelEcho;
    if (!native || !echo) return { error: 'no native client or echo handler: not a test build with its probes on' };
    // As long as the frame the page-side script sends for appVersion() (its key and tag are 32
    // hexadecimal digits each).
    const frame = JSON.stringify(['0'.repeat(32), '0'.repeat(32), 'plugin:app|version', {}]);
    const kinds = { invoke: () => native.appVersion(), bare: () => echo.postMessage(frame) };
    let version, echoed;
    for (let i = 0; i < 50; i += 1) {
      version = await kinds.invoke();
      echoed = await kinds.bare();
    }
    const perCall = { invoke: [], bare: [] };
    const totals = { invoke: 0, bare: 0 };
    const orders = [['invoke', 'bare'], ['bare', 'invoke']];
    for (let b = 0; b < calls / 10; b += 1) {
      for (const kind of orders[b % 2]) {
        const run = kinds[kind];
        const t = performance.now();
        for (let i = 0; i < 10; i += 1) await run();
        const spent = performance.now() - t;
        perCall[kind].push(spent / 10);
        totals[kind] += spent;
      }
    }
    return { version, echoed: echoed === frame, perCall, totals };
  })().then(done, (error) => done({ error: String(error) }));`;

async function roundTrips(session, calls) {
  const r = await session.executeAsync(ROUND_TRIPS, calls);
  if (r.error) throw new Error(`round trips failed in the page: ${r.error}`);
  const invoke = spread(r.perCall.invoke, r.totals.invoke, calls);
  const bare = spread(r.perCall.bare, r.totals.bare, calls);
  return {
    version: r.version,
    echoed: r.echoed,
    invoke,
    bare,
    ratio: invoke.mean / bare.mean,
    p50Ratio: invoke.p50 / bare.p50,
  };
}

// Opens the program and takes the figures on each screen; gives { screen: figures }, and logs
// them through `log`.
export async function runInvokeBench({ binary, calls = FULL_CALLS, screens = true, log = console.log }) {
  const backend = screens ? await startTillBackend() : null;
  let harness;
  let session;
  try {
    harness = await openHarness({ binary, env: { TZ: TIME_ZONE, QUORVEL_TEST_PROBES: '1' } });
    session = await startProgram(harness);
    await session.setTimeouts({ pageLoad: 20000, script: 600000 });
    const page = tillPage(() => session);
    const results = {};
    await session.waitForText('main h1', 'Name this till', 20000);
    results['start screen'] = await roundTrips(session, calls);
    if (screens) {
      await page.nameTill(TILL_NAME);
      await session.waitForElement('#signin-phone', 20000);
      results['sign-in screen'] = await roundTrips(session, calls);
      await page.signIn(CASHIER);
      results['till screen'] = await roundTrips(session, calls);
    }
    report(results, calls, log);
    return results;
  } finally {
    if (session) await session.close().catch(() => {});
    if (harness) await harness.close();
    if (backend) await backend.close();
  }
}

function report(results, calls, log) {
  const ms = (v) => `${v.toFixed(3)} ms`;
  const line = (name, s) => `${name}: mean ${ms(s.mean)}, p50 ${ms(s.p50)}, p99 ${ms(s.p99)}`;
  log(
    `invoke round trips from the page, ${calls} of each per screen, one after another (p50/p99 over batches of ten):`,
  );
  for (const [screen, r] of Object.entries(results)) {
    log(`  ${screen}:`);
    log(`    ${line('invoke (typed client, appVersion)', r.invoke)}`);
    log(`    ${line('bare script message (echo handler)', r.bare)}`);
    log(
      `    ratio invoke / bare: mean ${r.ratio.toFixed(2)}x, p50 ${r.p50Ratio.toFixed(2)}x (goal: mean at most 1.2x, invoke p99 under 1 ms)`,
    );
  }
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  const screens = !args.includes('--start-screen-only');
  const [binary, count] = args.filter((a) => !a.startsWith('--'));
  if (!binary) {
    console.error('usage: node bench/invoke_bench.mjs <quorvel-till> [calls] [--start-screen-only]');
    process.exit(2);
  }
  await runInvokeBench({ binary, calls: count ? Number(count) : FULL_CALLS, screens });
}
