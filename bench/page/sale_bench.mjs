// A completed cash sale, timed in the real program's real window (the e2e harness: WebKitWebDriver
// under Xvfb) against the development back end and its printer double, with the native command
// alone as the baseline, measured in the same run against the same double.
//
// What it does, in order:
//   - starts the development back end on the ports a development build talks to (demo store), names
//     the till, signs in as the Kilele cashier, opens a shift through the panel and stores the
//     printer double's address under the printer's two keys;
//   - picks five products that are well stocked at Kilele and that their own name finds first;
//   - for each sale: puts the five in the cart (name and Enter), then clicks Complete sale through
//     WebDriver. A capture-phase click listener injected into the page notes the click event's own
//     time stamp, and a MutationObserver notes when the success toast appears (the transaction has
//     committed). The printer double notes when each connection's bytes ended, which is when the
//     receipt's last byte arrived: the sale's figure is that moment less the click's;
//   - then runs `till-cmd print_receipt` with the very receipt the page sent (the same store, order
//     id prefix, lines and totals: the double must record the same bytes) to the same double: from
//     just before the process is started to the last byte at the double. That is the native
//     command's own cost with a process start on top, and no page, bridge or webview in between.
//
// Times come from one clock: the page's performance.timeOrigin plus event time stamps (1 ms
// resolution: no cross-origin isolation) and the double's Date.now() are both the machine's
// wall clock in milliseconds.
//
// The full run (an optimised build for the development back end):
//   source scripts/node-env.sh && \
//     cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BACKEND=local && \
//     cmake --build build-release -j 6 --target quorvel-till till-cmd && \
//     node bench/page/sale_bench.mjs build-release/src/app/quorvel-till build-release/tools/till-cmd/till-cmd
// Add --short for a run of 5 sales (to see that it works, not for figures), --json FILE to keep every
// sample.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startTillBackend } from '../../tests/e2e/lib/dev-backend.mjs';
import { eventually } from '../../tests/e2e/lib/harness.mjs';
import { saleScreen } from '../../tests/e2e/lib/sale-screen.mjs';
import { catalogue, loadMoney, openTill, settles, tillPage } from '../../tests/e2e/lib/till-page.mjs';

const args = process.argv.slice(2);
const flag = (name) => args.includes(name);
const option = (name) => (args.includes(name) ? args[args.indexOf(name) + 1] : undefined);
const [tillBinary, tillCmd] = args.filter((a, i) => !a.startsWith('--') && args[i - 1] !== '--json');
if (!tillBinary || !tillCmd) {
  console.error('usage: node bench/page/sale_bench.mjs <quorvel-till> <till-cmd> [--short] [--json FILE]');
  process.exit(2);
}
const SALES = flag('--short') ? 5 : 50;
const LINES = 5;
const GOAL_P50_MS = 300;
const CASHIER = { name: 'Zawadi Njoroge', phone: '0711000202', pin: '1111', tenantId: 1, store: 1 };
process.env.QUORVEL_TILL_BINARY = path.resolve(tillBinary);

// ---------------------------------------------------------------------------------------------
// Figures

function spread(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return {
    n: sorted.length,
    min: sorted[0],
    p50: at(0.5),
    p95: at(0.95),
    max: sorted.at(-1),
    mean: sorted.reduce((s, v) => s + v, 0) / sorted.length,
  };
}
const ms = (v) => `${Number.isInteger(v) ? v : v.toFixed(1)} ms`;
const show = (s) =>
  `n ${s.n}, min ${ms(s.min)}, p50 ${ms(s.p50)}, p95 ${ms(s.p95)}, max ${ms(s.max)}, mean ${ms(s.mean)}`;

// ---------------------------------------------------------------------------------------------
// In the page: the click's time stamp and the success toast's appearance, per sale.

const INSTALL_OBSERVER = `
  const bench = window.__saleBench = { clicks: [], toasts: [] };
  addEventListener('click', (event) => {
    const button = event.target instanceof Element ? event.target.closest('.cart-actions button.btn-primary') : null;
    if (button) bench.clicks.push(performance.timeOrigin + event.timeStamp);
  }, true);
  new MutationObserver((records) => {
    for (const record of records) for (const node of record.addedNodes) {
      if (node.nodeType === 1 && node.matches('.toast-item.toast-success') && node.textContent.startsWith('Sale completed')) {
        bench.toasts.push(performance.timeOrigin + performance.now());
      }
    }
  }).observe(document.body, { childList: true, subtree: true });
`;

// ---------------------------------------------------------------------------------------------

const backend = await startTillBackend();
let harness;
let session;
const page = tillPage(() => session);
const till = saleScreen(() => session, page);
const jobs = () => backend.control.printerJobs();
async function nextJob(count) {
  const { jobs: recorded } = await backend.control.get(`/printer/jobs/wait?count=${count}&timeout=20000`);
  assert.equal(recorded.length, count, 'the receipt reached the printer double');
  return recorded.at(-1);
}

try {
  [harness, session] = await openTill('light');
  await page.nameTill('Bench Till');
  await page.signIn(CASHIER);
  await till.usePrinter('127.0.0.1', backend.ports.printer);
  await settles(async () => (await till.shift())?.form, 'open', 20000);
  await till.openShift('0');
  await settles(async () => (await till.shift())?.form, 'close', 20000);

  // Well stocked, priced, and found first by their own name (no other product's name or SKU holds it).
  const products = await catalogue(backend, CASHIER.tenantId, CASHIER.store);
  const findsOnlyItself = (p) =>
    products.every(
      (q) =>
        q === p ||
        !(
          `${q.name}`.toLowerCase().includes(p.name.toLowerCase()) ||
          `${q.sku}`.toLowerCase().includes(p.name.toLowerCase())
        ),
    );
  const chosen = products
    .filter((p) => p.sell_price !== null && (p.tax_rate ?? 0) >= 0 && p.stock >= SALES + 10 && findsOnlyItself(p))
    .sort((a, b) => b.stock - a.stock)
    .slice(0, LINES);
  assert.equal(chosen.length, LINES, 'five products stocked for every sale');
  const tenant = (await backend.rows('tenants')).find((t) => t.id === String(CASHIER.tenantId));

  await session.execute(INSTALL_OBSERVER);
  const samples = [];
  await backend.control.delete('/printer/jobs');
  for (let i = 0; i < SALES; i += 1) {
    for (const product of chosen) await till.add(product.name);
    await till.complete();
    const job = await nextJob(i + 1);
    await settles(page.cartHeader, 'Current sale 0 items');
    await eventually(async () => (await session.execute('return window.__saleBench.toasts.length;')) === i + 1, 10000);
    const { clicks, toasts } = await session.execute('return window.__saleBench;');
    assert.equal(clicks.length, i + 1, 'one click per sale');
    samples.push({ click: clicks[i], toast: toasts[i], printed: job.endedAt, bytes: job.base64 });
    process.stderr.write(`sale ${i + 1}/${SALES}: ${job.endedAt - clicks[i]} ms\r`);
  }
  process.stderr.write('\n');

  // The same receipt through the native command alone, to the same double.
  const receipt = Buffer.from(samples[0].bytes, 'base64');
  const orderPrefix = /Order ([0-9a-f]{8})/.exec(receipt.toString('utf8'))[1];
  const money = await loadMoney();
  const totals = money.computeCartTotals(
    chosen.map((p) => ({ quantity: 1, unitPrice: p.sell_price, discount: 0, taxRate: p.tax_rate ?? 0 })),
  );
  const request = JSON.stringify({
    printerHost: '127.0.0.1',
    printerPort: backend.ports.printer,
    storeName: tenant.name,
    orderId: orderPrefix,
    lines: chosen.map((p) => ({ name: p.name, quantity: 1, unitPrice: p.sell_price, lineTotal: p.sell_price })),
    taxTotal: totals.taxTotal,
    total: totals.total,
    tenderType: 'cash',
    header: tenant.receipt_header,
    footer: tenant.receipt_footer,
    unpaidNotice: null,
  });
  await backend.control.delete('/printer/jobs');
  const native = [];
  for (let i = 0; i < SALES; i += 1) {
    const started = Date.now();
    const run = spawnSync(tillCmd, ['print_receipt', request], { encoding: 'utf8' });
    assert.equal(run.status, 0, `till-cmd: ${run.stdout}${run.stderr}`);
    const job = await nextJob(i + 1);
    native.push({ started, printed: job.endedAt, exited: Date.now() });
    if (i === 0)
      assert.ok(Buffer.from(job.base64, 'base64').equals(receipt), "till-cmd sent the bytes the page's sale sent");
  }

  const toLastByte = spread(samples.map((s) => s.printed - s.click));
  const toToast = spread(samples.map((s) => s.toast - s.click));
  const nativeLastByte = spread(native.map((s) => s.printed - s.started));
  console.log(`five-line cash sale, ${SALES} sales, receipt of ${receipt.length} bytes with the drawer pulse`);
  console.log(`  click on Complete sale -> success toast (committed):   ${show(toToast)}`);
  console.log(`  click on Complete sale -> last receipt byte at printer: ${show(toLastByte)}`);
  console.log(`  till-cmd print_receipt, start -> last byte at printer:  ${show(nativeLastByte)}`);
  console.log(`  ratio of the p50s (sale / till-cmd): ${(toLastByte.p50 / nativeLastByte.p50).toFixed(2)}x`);
  console.log(`  goal p50 under ${GOAL_P50_MS} ms: ${toLastByte.p50 < GOAL_P50_MS ? 'met' : 'NOT met'}`);
  const file = option('--json');
  if (file)
    fs.writeFileSync(file, JSON.stringify({ samples: samples.map(({ bytes, ...rest }) => rest), native }, null, 2));
  assert.equal((await jobs()).length, SALES);
} finally {
  if (session) await session.close().catch(() => {});
  if (harness) await harness.close();
  await backend.close();
}
