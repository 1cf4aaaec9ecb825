// Selling on a bad network, in the real window of a development build: cash sales completed one after
// another as fast as the page allows, while the development back end answers a share of the till's
// requests (to the store back end and to the sync service) with a 500, a dropped connection (before
// the request is handled, or after, its answer lost), a hang before the head or silence in the middle
// of the body. Without restarting the till, every sale must
// reach the back end exactly once, the queue drain, the pending count on screen go back to none, and
// a product search answer as fast during the faults as without them.
//
// The searches are timed in the page, from the input event of the text's first character to the
// first frame that shows that text's own cards, and taken in three phases of the same run: before any
// fault is armed, during the faults, and after them, once the queue has drained and the faults are
// cleared. The phases without faults bracket the one with them, so that a machine whose load changed
// over the run does not pass for the till's doing; the machine's load average is printed for each.
// Every sale is followed by BAD_NETWORK_SEARCHES timed searches.
//
// QUORVEL_TILL_BINARY    the program, built with -DQUORVEL_BACKEND=local
// BAD_NETWORK_SALES      the sales made under faults (default 24)
// BAD_NETWORK_CLEAN      the sales (and searches) made before the faults, and again after them
//                        (default 12)
// BAD_NETWORK_SHARE      the share of requests faulted (default 0.3)
// BAD_NETWORK_SEED       the faults' first seed (default 1): the same seed meets the same requests
// BAD_NETWORK_CAP        how many requests each fault takes at most (default none; the short form
//                        sets one so that the 5 s retry after each fault keeps it short)
// BAD_NETWORK_SERVERS    the servers whose requests meet faults (default "api,sync")
// BAD_NETWORK_SEARCHES   the timed searches after each sale (default 1)
import assert from 'node:assert/strict';
import os from 'node:os';
import { after, before, test } from 'node:test';
import { startTillBackend } from './lib/dev-backend.mjs';
import { catalogue, closeTill, openTill, settles, tillPage } from './lib/till-page.mjs';
import { saleScreen } from './lib/sale-screen.mjs';

const CASHIER = { name: 'Zawadi Njoroge', phone: '0711000202', pin: '1111', tenantId: 1, store: 1 };
const number = (name, fallback) => (process.env[name] === undefined ? fallback : Number(process.env[name]));
const SALES = number('BAD_NETWORK_SALES', 24);
const CLEAN = number('BAD_NETWORK_CLEAN', 12);
const SHARE = number('BAD_NETWORK_SHARE', 0.3);
const SEED = number('BAD_NETWORK_SEED', 1);
const CAP = process.env.BAD_NETWORK_CAP === undefined ? undefined : Number(process.env.BAD_NETWORK_CAP);
const SERVERS = (process.env.BAD_NETWORK_SERVERS ?? 'api,sync').split(',');
const SEARCHES_PER_SALE = number('BAD_NETWORK_SEARCHES', 1);

// The carts' sizes, in turn.
const CART_SIZES = [2, 3, 2];
// The timed searches, in turn: fragments with hits at Kilele.
const SEARCHES = ['Soda', 'Salt', 'Unga', 'Maziwa', 'Sugar', 'Rice'];
const KINDS = [
  { kind: 'status', status: 500, body: '<h1>Internal Server Error</h1>', headers: { 'Content-Type': 'text/html' } },
  { kind: 'drop' },
  // The route runs and its answer is lost: the upload made again must meet the order already stored.
  { kind: 'drop-after' },
  { kind: 'hang' },
  { kind: 'silence' },
];

let backend;
let harness;
let session;
let terminal;
const page = tillPage(() => session);
const till = saleScreen(() => session, page);

before(async () => {
  backend = await startTillBackend();
  [harness, session] = await openTill('light');
  await page.nameTill('Front Counter');
  await page.signIn(CASHIER);
  terminal = await page.stored('zentic-desk-terminal-id');
  await till.usePrinter('127.0.0.1', backend.ports.printer);
  await settles(till.shift, { form: 'open', float: '0', message: null }, 20000);
  const mark = await page.toastMark();
  await till.openShift('1000');
  await page.expectToast(mark, 'Shift opened', 'toast-success');
});

after(() => closeTill({ session, harness, backend }));

// Arms one fault of each kind on each of the servers, with shares that give each kind an equal
// part of SHARE of the requests: a request passed over by one fault draws for the next.
async function armFaults() {
  const each = SHARE / KINDS.length;
  let seed = SEED;
  for (const server of SERVERS) {
    for (const [i, spec] of KINDS.entries()) {
      const fault = { server, ...spec, share: each / (1 - i * each), seed: seed++ };
      if (CAP !== undefined) fault.count = CAP;
      await backend.control.armFault(fault);
    }
  }
}

// What the search pane shows, for a failure's message.
const paneNow = () =>
  session.execute(`const pane = document.querySelector('.till-search-pane');
    return { box: pane.querySelector('.search-box input').value, title: pane.querySelector('.pane-empty-state-title')?.innerText ?? null,
      cards: pane.querySelectorAll('.product-card').length, toasts: [...document.querySelectorAll('.toast-item')].map((t) => t.textContent) };`);

// The cards each timed text shows once its answer is in, read after the untimed first searches.
const expected = new Map();
const cardNames = () =>
  session.execute(
    "return [...document.querySelectorAll('.till-search-pane .search-results-grid .product-card-name')].map((e) => e.textContent);",
  );
const SEARCH_BOX = '.till-search-pane .search-box input';

async function emptyBox(text) {
  await page.type(SEARCH_BOX, '');
  try {
    await session.waitForText('.till-search-pane .pane-empty-state-title', 'Ready to sell');
  } catch (error) {
    throw new Error(
      `${error.message}; emptied after the search for ${JSON.stringify(text)}, the pane shows ${JSON.stringify(await paneNow())}`,
    );
  }
}

async function firstSearch(text) {
  await page.type(SEARCH_BOX, text);
  await settles(async () => (await paneNow()).box === text && (await cardNames()).length > 0, true, 20000);
  // Answers of the shorter texts typed on the way may still come; the last one typed wins.
  await new Promise((resolve) => setTimeout(resolve, 500));
  expected.set(text, await cardNames());
  await emptyBox(text);
}

// Types the text as a cashier would and gives the milliseconds from the input event of its first
// character to the first frame that shows the text's own cards; then empties the box.
async function timedSearch(text) {
  await session.execute(
    `const [text, names] = arguments;
    const pane = document.querySelector('.till-search-pane');
    const input = pane.querySelector('.search-box input');
    const timing = (window.__badNetworkSearch = { started: null, took: null });
    input.addEventListener('input', () => { timing.started ??= performance.now(); }, { once: true });
    const check = () => {
      const shown = [...pane.querySelectorAll('.search-results-grid .product-card-name')].map((e) => e.textContent);
      if (timing.started !== null && input.value === text && shown.length === names.length && shown.every((n, i) => n === names[i])) {
        timing.took = performance.now() - timing.started;
      } else {
        requestAnimationFrame(check);
      }
    };
    requestAnimationFrame(check);`,
    text,
    expected.get(text),
  );
  await session.sendKeys(await session.findElement(SEARCH_BOX), text);
  let took = null;
  try {
    await settles(
      async () => (took = await session.execute('return window.__badNetworkSearch.took;')) !== null,
      true,
      20000,
    );
  } catch (error) {
    throw new Error(
      `${error.message}; the search for ${JSON.stringify(text)} left the pane showing ${JSON.stringify(await paneNow())}`,
    );
  }
  await emptyBox(text);
  return took;
}

// The carts of the whole run, planned from the demo store's stock at Kilele: products with a price
// and stock, none a bundle, whose name is in no other product's name (a name and Enter adds its
// first hit), taken in turn, each at most as often as its stock allows.
function planCarts(products, count) {
  const names = products.map((p) => p.name.toLowerCase());
  const sellable = products
    .filter((p) => p.sell_price !== null && p.stock >= 1 && !/bundle/i.test(p.name))
    .filter((p) => names.filter((n) => n.includes(p.name.toLowerCase())).length === 1)
    .sort((a, b) => Number(a.id) - Number(b.id));
  const left = new Map(sellable.map((p) => [p.id, Math.floor(p.stock)]));
  const carts = [];
  let next = 0;
  for (let k = 0; k < count; k++) {
    const cart = [];
    for (let tries = 0; cart.length < CART_SIZES[k % CART_SIZES.length] && tries < sellable.length; tries++) {
      const product = sellable[next++ % sellable.length];
      if (left.get(product.id) > 0 && !cart.includes(product)) {
        cart.push(product);
        left.set(product.id, left.get(product.id) - 1);
      }
    }
    assert.equal(
      cart.length,
      CART_SIZES[k % CART_SIZES.length],
      `the demo store's stock at Kilele lasts for sale ${k + 1}`,
    );
    carts.push(cart);
  }
  return carts;
}

let carts;
const sold = [];
async function sell(k) {
  const cart = carts[k];
  for (const product of cart) await till.add(product.name);
  await till.tender('Cash');
  const mark = await page.toastMark();
  await till.complete();
  await settles(
    async () => (await page.toastsSince(mark)).slice(0, 1).map((t) => t.text.startsWith('Sale completed - Cash')),
    [true],
    20000,
  );
  await settles(page.cartHeader, 'Current sale 0 items');
  sold.push(cart);
}

const sorted = (values) => [...values].sort((a, b) => a - b);
const percentile = (values, p) => sorted(values)[Math.max(0, Math.ceil((p / 100) * values.length) - 1)];
const figures = (values) => ({ n: values.length, p50: percentile(values, 50), p95: percentile(values, 95) });
const ms = (v) => `${v.toFixed(1)} ms`;

test(`${SALES} sales uploaded while ${Math.round(SHARE * 100)} % of requests meet faults: each once, the queue drained, the search as fast`, async () => {
  carts = planCarts(await catalogue(backend, CASHIER.tenantId, CASHIER.store), CLEAN + SALES + CLEAN);
  // The first searches of a session are slower (the statement's first runs, the page's first
  // renders of cards): each text once, untimed, so that the phase without faults is not the slower.
  for (const text of SEARCHES) await firstSearch(text);
  const from = await backend.lastSeq();
  const clean = [];
  const faulted = [];
  const cleanAfter = [];
  // The machine's load average (one minute) as each phase begins and as the last ends.
  const load = () => os.loadavg()[0].toFixed(1);
  const loads = [load()];
  const started = Date.now();
  for (let k = 0; k < CLEAN; k++) {
    await sell(k);
    for (let i = 0; i < SEARCHES_PER_SALE; i++) clean.push(await timedSearch(SEARCHES[clean.length % SEARCHES.length]));
  }
  await armFaults();
  loads.push(load());
  const faultsFrom = Date.now();
  for (let k = 0; k < SALES; k++) {
    await sell(CLEAN + k);
    for (let i = 0; i < SEARCHES_PER_SALE; i++)
      faulted.push(await timedSearch(SEARCHES[faulted.length % SEARCHES.length]));
  }
  const soldAt = Date.now();

  // Drained with the faults still armed: the till must get past each one by itself.
  const ours = async () => (await backend.rows('orders')).filter((o) => o.terminal === terminal);
  await settles(async () => (await ours()).length, sold.length, 60000 + 15000 * SALES);
  await settles(till.pending, null, 120000);
  const drained = Date.now();
  // A stream left silent is logged once it ends: the faults go, and the streams are ended.
  await backend.control.clearFaults();
  await backend.control.post('/streams/close');

  loads.push(load());
  for (let k = 0; k < CLEAN; k++) {
    await sell(CLEAN + SALES + k);
    for (let i = 0; i < SEARCHES_PER_SALE; i++)
      cleanAfter.push(await timedSearch(SEARCHES[cleanAfter.length % SEARCHES.length]));
  }
  loads.push(load());
  await settles(async () => (await ours()).length, sold.length, 60000 + 5000 * CLEAN);
  await settles(till.pending, null, 60000);

  // Exactly once: the back end created each order once and holds it once, with its lines and the
  // stock movement it made for each line.
  const orders = await ours();
  assert.equal(orders.length, sold.length);
  assert.equal(new Set(orders.map((o) => o.id)).size, sold.length);
  const log = await backend.requests({ server: 'api', type: 'request' }, from);
  const tokens = log.filter((e) => e.method === 'GET' && e.path.startsWith('/api/ostrel/token'));
  const posts = (path) => log.filter((e) => e.method === 'POST' && e.path === path);
  const created = posts('/api/sync/orders').filter((e) => e.status === 201);
  assert.equal(created.length, sold.length, 'each order created once');
  const ids = new Set(orders.map((o) => o.id));
  const lines = (await backend.rows('orders_line_items')).filter((l) => ids.has(l._parent_id));
  assert.equal(
    lines.length,
    sold.reduce((n, s) => n + s.length, 0),
  );
  const movements = (await backend.rows('stock_movements')).filter((m) => ids.has(m.related_order_id));
  assert.equal(movements.length, lines.length);
  assert.deepEqual(
    sorted(orders.map((o) => Math.round(o.total * 100))),
    sorted(sold.map((s) => s.reduce((n, p) => n + Math.round(p.sell_price * 100), 0))),
  );

  // Faults by what the log says each request met.
  const taken = {};
  for (const e of await backend.requests({ type: 'request' }, from)) {
    if (e.fault) taken[`${e.server} ${e.fault}`] = (taken[`${e.server} ${e.fault}`] ?? 0) + 1;
  }
  // The till uploads orders with their lines; the back end makes the stock movements.
  const uploads = posts('/api/sync/orders');
  const retried = uploads.length - sold.length;
  const c = figures([...clean, ...cleanAfter]);
  const beforeFaults = figures(clean);
  const afterFaults = figures(cleanAfter);
  const f = figures(faulted);
  console.log(
    `bad network: ${sold.length} sales (${CLEAN} before the faults, ${SALES} during, ${CLEAN} after), faults on ${SERVERS.join(' and ')}, share ${SHARE}, seed ${SEED}${CAP === undefined ? '' : `, at most ${CAP} per fault`}`,
  );
  console.log(
    `  faults injected: ${Object.entries(taken)
      .map(([k, v]) => `${k} ${v}`)
      .join(', ')}; ${Object.values(taken).reduce((a, b) => a + b, 0)} in all`,
  );
  console.log(
    `  order uploads: ${uploads.length} for ${sold.length} orders, ${retried} of them retries; answered as a duplicate: ${uploads.filter((e) => e.status === 200).length}; sync token requests: ${tokens.length}`,
  );
  console.log(
    `  selling: ${((soldAt - started) / 1000).toFixed(1)} s (under faults ${((soldAt - faultsFrom) / 1000).toFixed(1)} s); drained ${((drained - soldAt) / 1000).toFixed(1)} s after the last sale`,
  );
  console.log(
    `  search without faults: n ${c.n}, p50 ${ms(c.p50)}, p95 ${ms(c.p95)} (before: p50 ${ms(beforeFaults.p50)}, p95 ${ms(beforeFaults.p95)}; after: p50 ${ms(afterFaults.p50)}, p95 ${ms(afterFaults.p95)}); during faults: n ${f.n}, p50 ${ms(f.p50)}, p95 ${ms(f.p95)}; p95 ratio ${(f.p95 / c.p95).toFixed(2)}`,
  );
  console.log(
    `  the machine's load average as each phase began and as the last ended: ${loads.join(', ')} (${os.cpus().length} processors)`,
  );
  assert.ok(
    f.p95 <= 1.5 * c.p95,
    `the search's p95 during the faults, ${ms(f.p95)}, is within 1.5x of ${ms(c.p95)} without them`,
  );
});
