// Start-up and invocation figures of the window, taken on the real program under Xvfb:
//   - time from process start to the page's first contentful paint, over a few cold starts;
//   - round trip of invoke("plugin:app|version") from the page, median and 99th percentile of
//     1,000 calls made one after another.
// Process start comes from /proc (start time in clock ticks since boot, so 10 ms resolution);
// the paint from the page's own Paint Timing entry. Under automation the driver asks for the page
// only once its session is up, so the start-to-paint figure is also given as process start to the
// driver's navigation and navigation to paint.
//
//   node tests/e2e/measure.mjs build/src/app/quorvel-till
import { openHarness } from './lib/harness.mjs';
import { childOf, processStartEpochMs } from './lib/processes.mjs';

const binary = process.argv[2] ?? process.env.QUORVEL_TILL_BINARY;
const RUNS = 5;
const CALLS = 1000;

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
const median = (values) => {
  const s = [...values].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const harness = await openHarness({ binary });
const starts = [];
try {
  for (let run = 0; run < RUNS; run += 1) {
    const session = await harness.session();
    const pid = childOf(harness.driver.pid, 'quorvel-till');
    const processStart = processStartEpochMs(pid);
    await session.navigate('quorvel://localhost/index.html');
    const paint = await session.executeAsync(`const [done] = arguments;
      const look = () => {
        const fcp = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
        if (fcp) done({ origin: performance.timeOrigin, fcp: fcp.startTime }); else setTimeout(look, 20);
      };
      look();`);
    starts.push({
      total: paint.origin + paint.fcp - processStart,
      beforeNavigation: paint.origin - processStart,
      navigationToPaint: paint.fcp,
    });
    if (run === RUNS - 1) {
      // performance.now() has a resolution of 1 ms in this page (no cross-origin isolation), so
      // single calls are timed to the millisecond and batches of ten to a tenth of one.
      const { single, batches, total } = await session.executeAsync(`const [calls, done] = arguments;
        (async () => {
          const shell = window.__QUORVEL_SHELL__;
          for (let i = 0; i < 50; i += 1) await shell.invoke('plugin:app|version');
          const single = [];
          const started = performance.now();
          for (let i = 0; i < calls; i += 1) {
            const t = performance.now();
            await shell.invoke('plugin:app|version');
            single.push(performance.now() - t);
          }
          const total = performance.now() - started;
          const batches = [];
          for (let b = 0; b < calls / 10; b += 1) {
            const t = performance.now();
            for (let i = 0; i < 10; i += 1) await shell.invoke('plugin:app|version');
            batches.push((performance.now() - t) / 10);
          }
          return { single, batches, total };
        })().then(done);`, CALLS);
      const one = [...single].sort((a, b) => a - b);
      const ten = [...batches].sort((a, b) => a - b);
      console.log(`invoke("plugin:app|version"), ${CALLS} calls one after another: mean ${(total / CALLS).toFixed(3)} ms;` +
        ` single calls (1 ms resolution): median ${median(one).toFixed(0)} ms, p99 ${percentile(one, 99).toFixed(0)} ms,` +
        ` max ${one.at(-1).toFixed(0)} ms; per call in batches of ten: median ${median(ten).toFixed(2)} ms,` +
        ` p99 ${percentile(ten, 99).toFixed(2)} ms`);
    }
    await session.close();
  }
} finally {
  await harness.close();
}
const fmt = (key) => `median ${median(starts.map((s) => s[key])).toFixed(0)} ms (runs: ${starts.map((s) => s[key].toFixed(0)).join(', ')})`;
console.log(`process start to first contentful paint: ${fmt('total')}`);
console.log(`  of which process start to the driver's navigation: ${fmt('beforeNavigation')}`);
console.log(`  and navigation start to first contentful paint: ${fmt('navigationToPaint')}`);
