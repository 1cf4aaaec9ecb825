// A power cut at any instant of a sale: the real window of a development build sells for cash against
// the development back end while a second process (lib/killer.mjs) sends SIGKILL to the program at a
// moment drawn from a seeded random source, aimed at one of four stretches of the sale: its write
// transaction, the receipt going to the printer double, the upload of the order, and the download
// that brings the back end's copy of it down again. Meanwhile the back end takes stock movements of a
// back office (so that downloads also come from elsewhere). After each kill the program is started
// again on the same data folder and the file and the back end are held to the till's promises
// (lib/power-cut-checks.mjs); at the end, with the back end reachable, the queue must drain and the
// back end hold each sale exactly once.
//
// Where each kill landed is told by what the run saw, not by what it aimed at: the sale's toast, the
// order in the file after the restart, the printer double's job, the back end's request log and
// whether the back end's stock movement of the sale had come down.
//
// QUORVEL_TILL_BINARY   the program, built with -DQUORVEL_BACKEND=local
// OSTREL_SQL            tools/ostrel-sql of the same build
// POWER_CUT_KILLS       how many kills (default 20)
// POWER_CUT_SEED        the random source's seed (default: from the clock; printed for a replay)
// POWER_CUT_MINUTES     when set, no kill is begun once that many minutes have passed since the run
//                       started (waiting for the till's ports included): on a loaded machine the
//                       full run may not fit the time it has; the figures say how many kills were done
import assert from 'node:assert/strict';
import { performance } from 'node:perf_hooks';
import { after, before, test } from 'node:test';
import { randomSource } from '../../tools/dev-backend/lib/faults.mjs';
import { startTillBackend } from './lib/dev-backend.mjs';
import { eventually, openHarness } from './lib/harness.mjs';
import { startKiller } from './lib/killer.mjs';
import { backOffice, checkAfterRestart, checkSettled, landing, readTill, tillFile } from './lib/power-cut-checks.mjs';
import { childOf, isAlive } from './lib/processes.mjs';
import { saleScreen } from './lib/sale-screen.mjs';
import {
  catalogue,
  closeTill,
  loadMoney,
  productNamed,
  settles,
  START_PAGE,
  tillPage,
  TIME_ZONE,
} from './lib/till-page.mjs';

const KILLS = Number(process.env.POWER_CUT_KILLS ?? 20);
const MINUTES = process.env.POWER_CUT_MINUTES === undefined ? Infinity : Number(process.env.POWER_CUT_MINUTES);
const SEED = Number(process.env.POWER_CUT_SEED ?? Date.now() % 2 ** 31);
const CASHIER = { name: 'Zawadi Njoroge', phone: '0711000202', pin: '1111', tenantId: 1, store: 1 };
const PRODUCTS = ['Salt 1kg', 'Maziwa Lala 1L', 'Unga wa Mahindi 2kg'];
const TARGETS = ['transaction', 'receipt', 'upload', 'download'];
// The upload of each sale is held this long by the back end, so that it is in flight for long enough
// to be hit: on loopback it is over in a few milliseconds.
const UPLOAD_HOLD_MS = 300;

const random = randomSource(SEED);
const pick = (list) => list[Math.floor(random() * list.length)];

let backend;
let harness;
let session;
let killer;
let office;
let money;
const page = tillPage(() => session);
const till = saleScreen(() => session, page);
const file = () => tillFile(harness);
const median = (values) => {
  const s = [...values].sort((a, b) => a - b);
  return s.length === 0 ? NaN : s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// What the run knows: every sale that reached the file ({ orderId, product, total, seen }), the
// terminal ids the till has had, and its figures.
const run = {
  sales: new Map(),
  terminals: new Set(),
  faults: [],
  landed: new Map(),
  screens: new Map(),
  noticeSeen: 0,
  ms: { session: [], page: [], signIn: [], checks: [], sale: [] },
};

function fault(text) {
  run.faults.push(text);
  process.stdout.write(`FAULT ${text}\n`);
}

before(async () => {
  process.stdout.write(
    `power cut: seed ${SEED}, ${KILLS} kills; POWER_CUT_SEED=${SEED} draws the same targets and moments again\n`,
  );
  money = await loadMoney();
  backend = await startTillBackend();
  harness = await openHarness({ binary: process.env.QUORVEL_TILL_BINARY, env: { TZ: TIME_ZONE } });
  killer = await startKiller();
});

after(async () => {
  await office?.stop();
  await killer?.stop();
  await closeTill({ session, harness, backend });
});

// Starts the program on the data folder and brings it to the till screen with the shift open, by
// whichever screen it opens on: a saved sign-in asks only for the PIN, a lost one for phone and PIN,
// and a till whose name was lost is named again. Gives the screen it opened on.
async function startTill() {
  let mark = performance.now();
  const lap = (name) => {
    const now = performance.now();
    run.ms[name].push(now - mark);
    mark = now;
  };
  session = await harness.session();
  lap('session');
  await session.setTimeouts({ pageLoad: 20000, script: 20000 });
  await session.navigate(START_PAGE);
  const screen = await eventually(
    () =>
      session.execute(`if (document.querySelector('#resume-pin')) return 'saved sign-in';
      if (document.querySelector('#signin-phone')) return 'sign-in';
      if (document.querySelector('#till-name')) return 'naming';
      return null;`),
    20000,
  );
  lap('page');
  if (screen === 'naming') await page.nameTill('Front Counter');
  if (screen === 'saved sign-in') await page.resume(CASHIER);
  else await page.signIn(CASHIER);
  run.screens.set(screen, (run.screens.get(screen) ?? 0) + 1);
  run.terminals.add(await page.stored('zentic-desk-terminal-id'));
  await till.usePrinter('127.0.0.1', backend.ports.printer);
  await till.tender('Cash');
  await eventually(async () => ['open', 'close'].includes((await till.shift())?.form), 20000);
  if ((await till.shift()).form === 'open') await till.openShift('500');
  await settles(async () => (await till.shift()).form, 'close', 20000);
  lap('signIn');
  return screen;
}

// A start after a kill that does not reach the till screen is a fault of the till (a file it cannot
// open, a sign-in it lost without asking again); the run notes it and tries once more, so that one
// such start does not hide what the remaining kills find.
async function startAgain(kill) {
  try {
    await startTill();
  } catch (error) {
    fault(`after kill ${kill}: the program did not reach the till screen: ${error.message}`);
    await session.close().catch(() => {});
    await startTill();
  }
}

// The sale's notice, as the page's clock saw it, or null when none came within `limit`.
const noticeAt = (mark, limit) =>
  session.executeAsync(
    `const [mark, limit, done] = arguments;
    const look = () => {
      const toast = window.__e2eToasts.slice(mark).find((t) => t.text.startsWith('Sale completed'));
      if (toast) done(toast.at);
      else if (performance.now() - started > limit) done(null);
      else requestAnimationFrame(look);
    };
    const started = performance.now();
    look();`,
    mark,
    limit,
  );

// The toast record of tillPage with the page's time of each toast.
async function timedToastMark() {
  const mark = await page.toastMark();
  await session.execute(`if (!window.__e2eToastTimes) {
      window.__e2eToastTimes = true;
      const push = window.__e2eToasts.push.bind(window.__e2eToasts);
      window.__e2eToasts.push = (...toasts) => push(...toasts.map((t) => ({ ...t, at: Date.now() })));
    }`);
  return mark;
}

// Complete sale, found and scrolled to beforehand, so that the press itself is one call of the driver.
async function completeButton() {
  const button = await session.waitForText('.cart-actions button.btn-primary', /^Complete sale$/);
  await session.scrollIntoView(button);
  return button;
}

// The sold products as the back end holds them; their prices do not change during the run.
let products;

async function ringUp(name) {
  products ??= await catalogue(backend, CASHIER.tenantId, CASHIER.store);
  const product = productNamed(products, name);
  assert.ok(product.sell_price !== null);
  await till.add(name);
  const { total } = money.computeCartTotals([
    { quantity: 1, unitPrice: product.sell_price, discount: 0, taxRate: product.tax_rate ?? 0 },
  ]);
  await settles(till.total, total.toFixed(2));
  return { product, total };
}

// Offsets from the press of Complete sale to the ends of the sale's stretches, measured on one sale
// that no kill interrupts; the kills are aimed within them.
let stretches;

async function measureStretches() {
  const { product, total } = await ringUp(PRODUCTS[0]);
  await backend.control.armFault({
    server: 'api',
    method: 'POST',
    path: '/api/sync/orders',
    kind: 'delay',
    ms: UPLOAD_HOLD_MS,
  });
  await backend.control.delete('/printer/jobs');
  const mark = await timedToastMark();
  const button = await completeButton();
  const pressed = Date.now();
  await session.click(button);
  const notice = await noticeAt(mark, 10000);
  assert.ok(notice, 'the sale completed');
  const downloaded = await eventually(() => {
    const seen = readTill(file(), run.terminals);
    const order = seen.orders.find((o) => !run.sales.has(o.id));
    return order && seen.movements.some((m) => m.order === order.id) && { order, at: Date.now() };
  }, 30000);
  run.sales.set(downloaded.order.id, { orderId: downloaded.order.id, product: Number(product.id), total, seen: true });
  const [job] = await backend.printerJobs();
  const [upload] = (await backend.requests({ server: 'api', type: 'request' })).filter(
    (e) => e.method === 'POST' && e.path === '/api/sync/orders' && JSON.parse(e.body).id === downloaded.order.id,
  );
  stretches = {
    transaction: [0, job.startedAt - pressed],
    // A receipt is sent in a millisecond or two on loopback; the clocks read here are the same one.
    receipt: [job.startedAt - pressed - 5, job.endedAt - pressed + 5],
    upload: [upload.startedAt - pressed, upload.endedAt - pressed],
    download: [upload.endedAt - pressed, downloaded.at - pressed],
  };
  process.stdout.write(`stretches after the press, in ms: ${JSON.stringify(stretches)}\n`);
}

test(
  `power cuts during sales (up to ${KILLS}) lose, double or break no sale, and the queue drains afterwards`,
  { timeout: 4 * 3600 * 1000 },
  async () => {
    const started = performance.now();
    await startTill();
    office = await backOffice(backend, PRODUCTS);
    await measureStretches();

    let kills = 0;
    for (let kill = 1; kill <= KILLS && performance.now() < MINUTES * 60000; kill += 1) {
      kills = kill;
      const target = pick(TARGETS);
      const [from, to] = stretches[target];
      const delay = Math.max(0, from + random() * (to - from));
      const name = pick(PRODUCTS);
      const selling = performance.now();
      const { product, total } = await ringUp(name);
      await backend.control.clearFaults();
      await backend.control.armFault({
        server: 'api',
        method: 'POST',
        path: '/api/sync/orders',
        kind: 'delay',
        ms: UPLOAD_HOLD_MS,
      });
      await backend.control.delete('/printer/jobs');
      const logFrom = await backend.lastSeq();
      const pid = childOf(harness.driver.pid, 'quorvel-till');
      const mark = await timedToastMark();
      const button = await completeButton();
      const pressed = Date.now();
      const killed = killer.killAfter(pid, delay);
      let notice = null;
      try {
        await session.click(button);
        notice = await noticeAt(mark, delay + 5000);
      } catch {
        // the program went while the press or the look for the notice was on its way
      }
      const { at, wasAlive } = await killed;
      if (!wasAlive) fault(`kill ${kill}: the program had already ended before its kill`);
      await eventually(() => !isAlive(pid), 10000);
      await session.close().catch(() => {});

      const cut = {
        kill,
        target,
        delay,
        at,
        pressed,
        notice: notice !== null && notice <= at ? notice : null,
        product: Number(product.id),
        total,
      };
      if (cut.notice !== null) run.noticeSeen += 1;
      const checking = performance.now();
      run.ms.sale.push(checking - selling);
      // The file is read as the kill left it, before the program starts on it again; the back end is
      // read while the program starts, since whatever it uploads meanwhile is allowed for either way.
      const seen = readTill(file(), run.terminals);
      run.ms.checks.push(performance.now() - checking);
      const [order] = await Promise.all([checkAfterRestart({ seen, backend, run, cut, fault }), startAgain(kill)]);
      // Told after the start, by when an upload the kill left in flight has been answered and logged.
      const where = await landing({ backend, run, cut, order, logFrom });
      run.landed.set(where, (run.landed.get(where) ?? 0) + 1);
      process.stdout.write(`kill ${kill}: aimed at the ${target} (+${Math.round(delay)} ms), landed ${where}\n`);
    }

    await office.stop();
    await checkSettled({ file: file(), backend, run, office, pending: till.pending, fault });
    const seconds = (performance.now() - started) / 1000;

    process.stdout.write(`power cut figures (seed ${SEED}):\n`);
    process.stdout.write(
      `  kills ${kills} of ${KILLS}${kills < KILLS ? ` (stopped after ${MINUTES} minutes)` : ''}, sales stored ${run.sales.size} (notice seen before the kill: ${[...run.sales.values()].filter((s) => s.seen).length}), faults ${run.faults.length}\n`,
    );
    for (const [where, count] of [...run.landed].sort((a, b) => b[1] - a[1]))
      process.stdout.write(`  landed ${where}: ${count}\n`);
    for (const [screen, count] of run.screens) process.stdout.write(`  started on the ${screen} screen: ${count}\n`);
    process.stdout.write(`  terminal ids the till had: ${run.terminals.size}\n`);
    process.stdout.write(`  kills after the sale's notice was seen: ${run.noticeSeen}\n`);
    process.stdout.write(
      `  medians per kill, ms: ${Object.entries(run.ms)
        .map(([name, values]) => `${name} ${median(values).toFixed(0)}`)
        .join(', ')}\n`,
    );
    process.stdout.write(
      '    (session: a new driver session starting the program; page: to its first screen; signIn: to the till screen with the shift found;\n',
    );
    process.stdout.write(
      '     sale: ringing up, the press and the kill; checks: the file read after the kill, before the start)\n',
    );
    process.stdout.write(`  back-office stock movements downloaded: ${office.appended().length}\n`);
    process.stdout.write(`  wall ${seconds.toFixed(1)} s, ${(seconds / (kills + 1)).toFixed(2)} s per kill\n`);
    assert.deepEqual(run.faults, []);
  },
);
