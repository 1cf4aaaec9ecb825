// The till screen's product search and add-to-cart, timed in the real program's real window (the e2e
// harness: WebKitWebDriver under Xvfb) against the development back end's large catalogue, with a
// native baseline taken in the same run on the same database file.
//
// What it does, in order:
//   - starts the development back end on the ports a development build talks to, with the large
//     seed of 20,000 products (about a third stocked at Kilele), names the till, signs in as the
//     Kilele cashier (phone and PIN) and waits until the page's database holds as many products and
//     stock movements as the back end has for that tenant and store;
//   - picks texts from the synchronised catalogue (lower-case product names, SKU fragments, full
//     barcodes) and runs the page's own search statement for every prefix natively with
//     tools/ostrel-sql, read-only on the till's live file: that gives each prefix's expected cards,
//     the native figures, the query plan and a split of the native time;
//   - types the texts one key at a time through WebDriver, 120 to 180 ms between keys. For each key,
//     the script's own capture-phase input listener notes the input event; its MutationObserver on
//     the search pane notes when the pane shows exactly that text's cards (or empty state); a
//     requestAnimationFrame then marks the next frame, and a message posted from that frame the
//     task after its rendering update. Nothing of this is in the page: all is injected through
//     execute/executeAsync;
//   - runs the same statement with the same parameters from the page's JavaScript straight through
//     the bridge on the page's own connection pool (lease, ExecuteSql, close: what the page's getAll
//     does), to split the page's time into the native statement, the bridge and the page's own work,
//     and to check that the bridge gives the rows ostrel-sql gives;
//   - times adding a product to an empty cart and to a cart of 50 lines built through the screen:
//     from the WebDriver click's own event time stamp on a product card to the next frame after the
//     cart shows the new line and a changed total; "Decrease quantity" on the new line takes it out
//     again between samples.
//
// performance.now() and event time stamps in this page have 1 ms resolution (no cross-origin
// isolation), and so has SQLite's clock that times the native runs: every single figure below is
// whole milliseconds.
//
// The full run (an optimised build for the development back end):
//   source scripts/node-env.sh && \
//     cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BACKEND=local && \
//     cmake --build build-release -j 6 --target quorvel-till ostrel-sql && \
//     node bench/page/till_search_bench.mjs build-release/src/app/quorvel-till build-release/tools/ostrel-sql/ostrel-sql
// Add --short for a run of under a minute with fewer samples (to see that it works, not for figures),
// --json FILE to keep every sample.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import { randomSource } from '../../tools/dev-backend/lib/seeds/generate.mjs';
import { startTillBackend } from '../../tests/e2e/lib/dev-backend.mjs';
import { eventually, openHarness } from '../../tests/e2e/lib/harness.mjs';
import { Keys } from '../../tests/e2e/lib/webdriver.mjs';

const START_PAGE = 'quorvel://localhost/index.html';
const CATALOGUE_SIZE = 20000;
const CASHIER = { name: 'Zawadi Njoroge', phone: '0711000202', pin: '1111' };
const TILL_NAME = 'Bench Till';
const SCHEMA = JSON.parse(fs.readFileSync(new URL('../../tools/dev-backend/app-schema.json', import.meta.url), 'utf8'));
const DB_FILE = 'zentic-desk.db';
// A person's pace, between one key and the next.
const KEY_GAP_MS = [120, 180];
// A keystroke whose cards have not shown by then counts as never shown.
const SHOW_LIMIT_MS = 5000;
export const CART_LINES = 50;

export const FULL_COUNTS = {
  names: 16,
  skus: 12,
  barcodes: 12,
  nativePasses: 3,
  cartSamples: 40,
  scans: 5,
  splitTexts: 20,
  splitRuns: 3,
};
export const SHORT_COUNTS = {
  names: 2,
  skus: 3,
  barcodes: 2,
  nativePasses: 1,
  cartSamples: 8,
  scans: 2,
  splitTexts: 5,
  splitRuns: 1,
};

// The page's statement, read from its source so that the two cannot drift apart. Its parameters are
// those of productSearchParams beside it: [storeId, tenantId, "%t%", t, "%t%"] for the trimmed text t.
export function pageSearchStatement() {
  const source = fs.readFileSync(
    new URL('../../frontend/src/features/search/productSearch.ts', import.meta.url),
    'utf8',
  );
  const list = /PRODUCT_SEARCH_SQL\s*=\s*\[([\s\S]*?)\]\.join\("\\n"\)/.exec(source);
  if (!list) throw new Error('PRODUCT_SEARCH_SQL not found in productSearch.ts');
  return [...list[1].matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => JSON.parse(`"${m[1]}"`)).join('\n');
}
const searchParams = (text, tenantId, storeId) => [storeId, tenantId, `%${text}%`, text, `%${text}%`];

// ---------------------------------------------------------------------------------------------
// Figures

const percentile = (sorted, p) =>
  sorted.length === 0 ? NaN : sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
function spread(values) {
  const s = [...values].sort((a, b) => a - b);
  const median =
    s.length === 0 ? NaN : s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
  return {
    n: s.length,
    p50: median,
    p95: percentile(s, 95),
    max: s.at(-1) ?? NaN,
    mean: s.reduce((a, b) => a + b, 0) / (s.length || 1),
  };
}
const ms = (v) => (Number.isFinite(v) ? `${Number.isInteger(v) ? v : v.toFixed(1)} ms` : '-');
const show = (s) => `n ${s.n}, p50 ${ms(s.p50)}, p95 ${ms(s.p95)}, max ${ms(s.max)}, mean ${ms(s.mean)}`;
const ratio = (a, b) => (Number.isFinite(a) && Number.isFinite(b) && b > 0 ? `${(a / b).toFixed(2)}x` : '-');

// `count` of the list's entries, drawn without repeats from the seeds' own random source, so that
// two runs type the same texts at the same pace.
function sample(rand, list, count) {
  const pool = [...list];
  const out = [];
  while (out.length < count && pool.length) out.push(pool.splice(Math.floor(rand() * pool.length), 1)[0]);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Native: ostrel-sql, read-only on the till's live file (WAL and all), as the till's readers open it

const literal = (v) =>
  v === null ? 'NULL' : typeof v === 'number' ? String(v) : `'${String(v).replaceAll("'", "''")}'`;
// ostrel-sql binds nothing, so the values go in as literals; the plans of both forms are printed
// and compared, so that the literal form is seen to run the statement the same way.
function withLiterals(sql, params) {
  let i = 0;
  const out = sql.replace(/\?/g, () => literal(params[i++]));
  if (i !== params.length) throw new Error(`the statement has ${i} parameters, ${params.length} given`);
  return out;
}

// Runs `statements` in one ostrel-sql process, each between two marks of SQLite's clock (whole
// milliseconds), and gives each one's rows (cells as ostrel-sql prints them) and time.
function nativeRun(ostrelSql, file, statements) {
  const mark = (k) => `SELECT '@@', ${k}, CAST(round(unixepoch('subsec') * 1000) AS INTEGER);`;
  const script = ['PRAGMA query_only = 1;', mark(0)];
  statements.forEach((sql, k) => script.push(`${sql.trim().replace(/;$/, '')};`, mark(k + 1)));
  const scriptFile = path.join(os.tmpdir(), `till-search-bench-${process.pid}.sql`);
  fs.writeFileSync(scriptFile, script.join('\n'));
  let out;
  try {
    out = execFileSync(ostrelSql, [`file:${file}?mode=ro`, scriptFile], { encoding: 'utf8', maxBuffer: 1 << 30 });
  } finally {
    fs.rmSync(scriptFile, { force: true });
  }
  const results = [];
  let last = null;
  let rows = [];
  for (const line of out.split('\n')) {
    if (line === '') continue;
    if (line.startsWith('ERR(')) throw new Error(`ostrel-sql: ${line}`);
    const cells = line.split('|');
    if (cells[0] === '@@') {
      const at = Number(cells[2]);
      if (last !== null) results.push({ rows, ms: at - last });
      last = at;
      rows = [];
    } else {
      rows.push(cells);
    }
  }
  if (results.length !== statements.length)
    throw new Error(`ostrel-sql gave ${results.length} results for ${statements.length} statements`);
  return results;
}

// ---------------------------------------------------------------------------------------------
// Scripts run in the page

// One statement through the bridge on the page's own pool: OpenDatabase of the page's file name
// gives the entry the page opened (the bridge keeps one per name), so the lease comes from the
// readers the page's queries use.
const BRIDGE_QUERIES = `const [name, schema, sql, lists, done] = arguments;
  const call = (command) => window.__QUORVEL_SHELL__.invoke('plugin:ostrel|ostrel', { command });
  (async () => {
    const { CreatedDatabase: db } = await call({ OpenDatabase: { name, schema } });
    const status = (await call({ GetSyncStatus: db.handle })).SyncStatus;
    const out = [];
    for (const params of lists) {
      const t0 = performance.now();
      const lease = (await call({ AcquireConnection: { database: db.handle, write: false } })).CreatedHandle;
      const t1 = performance.now();
      const reply = await call({ ExecuteSql: { connection: lease, sql, params, include_result_set: true } });
      const t2 = performance.now();
      await call({ CloseHandle: lease });
      const t3 = performance.now();
      const round = Math.round;
      out.push({ total: round(t3 - t0), acquire: round(t1 - t0), execute: round(t2 - t1), close: round(t3 - t2), rows: reply.ExecuteSqlResult.rows });
    }
    await call({ CloseHandle: db.handle });
    return { status, out };
  })().then(done, (error) => done({ error: String(error) }));`;

// The search observer. `expected` maps each trimmed text to what the pane must show for it: the
// grid's card names one per line, or the empty state's title.
// In the page: the frame after a change, its requestAnimationFrame, then a message posted from
// there, which is handled once that frame's rendering update is over.
const AFTER_FRAME = `
  const afterFrame = (record) => requestAnimationFrame((stamp) => {
    record.frame = performance.now();
    record.frameStamp = stamp;
    const channel = new MessageChannel();
    channel.port1.onmessage = () => { record.rendered = performance.now(); channel.port1.close(); };
    channel.port2.postMessage(0);
  });
`;

const INSTALL_SEARCH_OBSERVER = `const [expected] = arguments;
  const pane = document.querySelector('.till-search-pane');
  const input = pane.querySelector('.search-box input');
  const signature = () => {
    const grid = pane.querySelector('.search-results-grid');
    if (grid) return 'grid:' + Array.from(grid.querySelectorAll('.product-card-name'), (e) => e.textContent).join('\\n');
    const title = pane.querySelector('.pane-empty-state-title');
    return 'empty:' + (title ? title.textContent : '');
  };
${AFTER_FRAME}  const bench = window.__tillSearchBench = { expected, records: [], pending: null, active: false, signature };
  addEventListener('input', (event) => {
    if (!bench.active || event.target !== input) return;
    const heard = performance.now();
    const text = input.value;
    const t = text.trim();
    const record = { text, stamp: event.timeStamp, heard, before: signature(),
                     expected: t === '' ? 'empty:Ready to sell' : bench.expected[t] };
    if (bench.pending) bench.pending.overtaken = true;
    // A pane that already shows what this text must show changes no node: nothing to observe.
    record.unchanged = record.expected === record.before;
    bench.pending = record.unchanged ? null : record;
    bench.records.push(record);
  }, true);
  new MutationObserver(() => {
    const record = bench.pending;
    if (!record) return;
    record.mutations = (record.mutations || 0) + 1;
    if (signature() !== record.expected) return;
    record.dom = performance.now();
    bench.pending = null;
    afterFrame(record);
  }).observe(pane, { subtree: true, childList: true, characterData: true });
  return signature();`;

// The cart observer: a capture-phase click listener on product cards notes the click and the cart
// before it; the MutationObserver on the cart pane waits for one more line, named as the card, and a
// total other than before.
const INSTALL_CART_OBSERVER = `
  const pane = document.querySelector('.till-cart-pane');
  const state = () => {
    const lines = pane.querySelectorAll('.cart-line');
    const last = lines[lines.length - 1];
    const total = pane.querySelector('.totals-row.total span:last-child');
    const count = pane.querySelector('.cart-count');
    return { lines: lines.length, last: last ? last.querySelector('.cart-line-name').textContent : null,
             total: total ? total.textContent : null, count: count ? count.textContent : null };
  };
${AFTER_FRAME}  const bench = window.__tillCartBench = { records: [], pending: null, state };
  addEventListener('click', (event) => {
    const card = event.target instanceof Element ? event.target.closest('.product-card') : null;
    if (!card) return;
    const heard = performance.now();
    const record = { stamp: event.timeStamp, heard, trusted: event.isTrusted,
                     name: card.querySelector('.product-card-name').textContent,
                     price: card.querySelector('.product-card-price').textContent, before: state() };
    bench.pending = record;
    bench.records.push(record);
  }, true);
  new MutationObserver(() => {
    const record = bench.pending;
    if (!record) return;
    const now = state();
    if (now.lines !== record.before.lines + 1 || now.last !== record.name || now.total === record.before.total) return;
    record.dom = performance.now();
    record.after = now;
    bench.pending = null;
    afterFrame(record);
  }).observe(pane, { subtree: true, childList: true, characterData: true });`;

// Sets the search box's text through one input event (React takes the value from the element), for
// the steps that are not timed: one query instead of one per character.
const SET_SEARCH_TEXT = `const [text] = arguments;
  const input = document.querySelector('.till-search-pane .search-box input');
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, text);
  input.dispatchEvent(new Event('input', { bubbles: true }));`;

// Notes every frame's time stamp while it runs, so that a sample can tell how many frames went by
// between the click and the frame that shows its line. An empty callback: it asks for frames, not for
// work in them.
const TICKER_START = `const ticker = window.__tillTicker = { stamps: [], on: true };
  const tick = (stamp) => { if (!ticker.on) return; ticker.stamps.push(stamp); requestAnimationFrame(tick); };
  requestAnimationFrame(tick);`;
const TICKER_STOP = `const ticker = window.__tillTicker; ticker.on = false; return ticker.stamps;`;

const FRAME_PERIOD = `const [done] = arguments;
  const stamps = [];
  const step = (t) => { stamps.push(t); if (stamps.length < 61) requestAnimationFrame(step); else done(stamps); };
  requestAnimationFrame(step);`;

// ---------------------------------------------------------------------------------------------

function buildInfo(binary) {
  for (let dir = path.dirname(path.resolve(binary)); dir !== path.dirname(dir); dir = path.dirname(dir)) {
    const cache = path.join(dir, 'CMakeCache.txt');
    if (fs.existsSync(cache)) {
      const text = fs.readFileSync(cache, 'utf8');
      const entry = (name) => (new RegExp(`^${name}:[A-Z]+=(.*)$`, 'm').exec(text) ?? [])[1] ?? '?';
      return { dir, type: entry('CMAKE_BUILD_TYPE'), backend: entry('QUORVEL_BACKEND') };
    }
  }
  return { dir: '?', type: '?', backend: '?' };
}
const loadAverage = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

function pageValue(value, what) {
  if (value && value.error) throw new Error(`${what} failed in the page: ${value.error}`);
  return value;
}

async function signIn(session) {
  await session.navigate(START_PAGE);
  await session.execute('localStorage.setItem(arguments[0], arguments[1]);', 'zentic-desk-terminal-name', TILL_NAME);
  await session.navigate(START_PAGE);
  await session.sendKeys(await session.waitForElement('#signin-phone', 20000), CASHIER.phone);
  await session.sendKeys(await session.findElement('#signin-pin'), CASHIER.pin + Keys.Enter);
  await session.waitForText('.till-identity-sub', CASHIER.name, 30000);
  const saved = JSON.parse(await session.execute("return localStorage.getItem('zentic-desk-offline-session');"));
  const tenant = saved.user.tenant;
  // As the till screen derives them: the user's tenant record's id, and the active store id.
  return { tenantId: typeof tenant === 'object' && tenant !== null ? tenant.id : tenant, storeId: saved.storeId };
}

// Opens the program on the large catalogue, signs in and waits for the sync; gives what the phases
// need, and a close().
async function openTill({ binary, log }) {
  // Another run of the journeys on this machine holds the till's ports while it lasts: this waits for them.
  const backend = await startTillBackend({ seed: 'large', extraArgs: ['--products', String(CATALOGUE_SIZE)] });
  let harness;
  let session;
  try {
    harness = await openHarness({ binary, colorScheme: 'light' });
    session = await harness.session();
    await session.setTimeouts({ pageLoad: 20000, script: 600000 });
    const started = Date.now();
    const { tenantId, storeId } = await signIn(session);
    const file = path.join(harness.appDataDir, DB_FILE);
    const bridge = async (sql, lists) =>
      pageValue(await session.executeAsync(BRIDGE_QUERIES, file, SCHEMA, sql, lists), 'a statement through the bridge');

    const products = (await backend.control.get('/state/rows?table=products')).rows.filter(
      (r) => r.tenant_id === tenantId,
    ).length;
    const movements = (await backend.control.get('/state/rows?table=stock_movements')).rows;
    const ofStore = movements.filter((r) => r.tenant_id === tenantId && r.store_id === storeId).length;
    const ofTenant = movements.filter((r) => r.tenant_id === tenantId).length;
    let counts;
    await eventually(async () => {
      const { out } = await bridge('SELECT (SELECT count(*) FROM products), (SELECT count(*) FROM stock_movements)', [
        [],
      ]);
      counts = out[0].rows[0];
      return counts[0] === products && (counts[1] === ofStore || counts[1] === ofTenant);
    }, 120000).catch(() => {
      throw new Error(
        `the sync did not finish: the page has ${counts} products and movements, the back end ${products} and ${ofStore} (store) or ${ofTenant} (tenant)`,
      );
    });
    // Only the page's entry was ever connected to the sync service: connected, it is the page's.
    const { status } = await bridge('SELECT 1', [[]]);
    const connected = status?.core?.connected;
    log(
      `signed in and synchronised in ${((Date.now() - started) / 1000).toFixed(1)} s: ${counts[0]} products, ${counts[1]} stock movements` +
        ` (tenant ${tenantId}, store ${storeId}); the script's statements run on the page's pool (its entry is connected): ${connected === true ? 'yes' : `no (${JSON.stringify(status).slice(0, 120)})`}`,
    );
    await session.waitForText('.till-search-pane .pane-empty-state-title', 'Ready to sell');
    return {
      backend,
      harness,
      session,
      file,
      tenantId,
      storeId,
      bridge,
      async close() {
        await session.close().catch(() => {});
        await harness.close();
        await backend.close();
      },
    };
  } catch (error) {
    if (session) await session.close().catch(() => {});
    if (harness) await harness.close();
    await backend.close();
    throw error;
  }
}

// The catalogue as the search sees it at this store, from the file.
function readCatalogue(ostrelSql, file, tenantId, storeId) {
  const sql = `SELECT p.id, p.name, p.sku, p.barcode, p.sell_price, p.tax_rate,
    COALESCE((SELECT SUM(sm.quantity_delta) FROM stock_movements sm WHERE sm.product_id = p.id AND sm.store_id = ${literal(storeId)}), 0)
    FROM products p WHERE p.tenant_id = ${literal(tenantId)} ORDER BY CAST(p.id AS INTEGER)`;
  const [{ rows }] = nativeRun(ostrelSql, file, [sql]);
  return rows.map(([id, name, sku, barcode, price, tax, stock]) => ({
    id,
    name,
    sku,
    barcode,
    price: price === 'NULL' ? null : Number(price),
    tax: tax === 'NULL' ? null : Number(tax),
    stock: Number(stock),
  }));
}

function chooseTexts(catalogue, counts, rand) {
  const named = catalogue.filter((p) => p.name && p.name !== 'NULL');
  return [
    ...sample(rand, named, counts.names).map((p) => ({ kind: 'name', text: p.name.toLowerCase() })),
    // A SKU less its last character: "lg-0612" finds the ten of LG-06120 to LG-06129.
    ...sample(
      rand,
      named.filter((p) => p.sku !== 'NULL'),
      counts.skus,
    ).map((p) => ({ kind: 'sku', text: p.sku.toLowerCase().slice(0, -1) })),
    ...sample(
      rand,
      named.filter((p) => p.barcode !== 'NULL'),
      counts.barcodes,
    ).map((p) => ({ kind: 'barcode', text: p.barcode })),
  ];
}

const KINDS = ['name', 'sku', 'barcode'];

// ---------------------------------------------------------------------------------------------
// The search phase

async function searchPhase({ till, ostrelSql, counts, rand, log }) {
  const { session, file, tenantId, storeId } = till;
  const sql = pageSearchStatement();
  const catalogue = readCatalogue(ostrelSql, file, tenantId, storeId);
  const texts = chooseTexts(catalogue, counts, rand);
  // Every keystroke, in typing order, with the trimmed text the page searches for.
  const strokes = texts.flatMap(({ kind, text }, textIndex) =>
    [...text].map((_, i) => ({ kind, textIndex, typed: text.slice(0, i + 1), t: text.slice(0, i + 1).trim() })),
  );
  const distinct = [...new Set(strokes.map((s) => s.t).filter((t) => t !== ''))];

  // Expected cards per text, natively.
  const expectedRows = new Map();
  nativeRun(
    ostrelSql,
    file,
    distinct.map((t) => withLiterals(sql, searchParams(t, tenantId, storeId))),
  ).forEach(({ rows }, k) => expectedRows.set(distinct[k], rows));
  const expected = {};
  for (const [t, rows] of expectedRows) {
    expected[t] =
      rows.length > 0 ? `grid:${rows.map((r) => r[1]).join('\n')}` : `empty:No products match \u201c${t}\u201d`;
  }

  // Native figures: the statement for every keystroke in typing order, `nativePasses` times over.
  const nativeTimes = strokes.map(() => []);
  const typedStrokes = strokes.map((s, i) => [s, i]).filter(([s]) => s.t !== '');
  for (let pass = 0; pass < counts.nativePasses; pass += 1) {
    nativeRun(
      ostrelSql,
      file,
      typedStrokes.map(([s]) => withLiterals(sql, searchParams(s.t, tenantId, storeId))),
    ).forEach(({ ms: spent }, k) => nativeTimes[typedStrokes[k][1]].push(spent));
  }

  // The page: one key at a time.
  const initial = await session.execute(INSTALL_SEARCH_OBSERVER, expected);
  if (initial !== 'empty:Ready to sell') throw new Error(`the search pane shows ${initial} before typing`);
  const input = await session.findElement('.till-search-pane .search-box input');
  const records = [];
  let next = Date.now();
  for (const { text } of texts) {
    await session.execute('window.__tillSearchBench.active = true;');
    for (const ch of text) {
      const wait = next - Date.now();
      if (wait > 0) await sleep(wait);
      next = Date.now() + rand.int(KEY_GAP_MS[0], KEY_GAP_MS[1]);
      await session.sendKeys(input, ch);
    }
    // Until the last keystroke has shown (or cannot any more) and its frame is marked.
    await eventually(
      () =>
        session.execute(
          `const b = window.__tillSearchBench;
      const last = b.records[b.records.length - 1];
      return (b.pending === null && (!last || last.unchanged || last.rendered !== undefined)) ||
        (b.pending !== null && performance.now() - b.pending.heard > arguments[0]);`,
          SHOW_LIMIT_MS,
        ),
      SHOW_LIMIT_MS + 5000,
    );
    const got = await session.execute(`const b = window.__tillSearchBench; const r = b.records; b.records = [];
      b.active = false; b.pending = null; return r.map(({ before, expected, ...rest }) => ({ ...rest, before: before.slice(0, 6), shown: b.signature() }));`);
    if (got.length !== text.length)
      throw new Error(`typed ${text.length} keys of "${text}", the page heard ${got.length} input events`);
    records.push(...got);
    await session.execute(SET_SEARCH_TEXT, '');
    await session.waitForText('.till-search-pane .pane-empty-state-title', 'Ready to sell');
    next = Date.now() + 600;
  }
  await sleep(300);

  // A scanner: each barcode typed in one WebDriver call, the keys as fast as the driver sends them.
  // Every key still starts a query; the last one's cards are what the pane must show.
  const bursts = [];
  for (const { kind, text } of texts.filter((t) => t.kind === 'barcode')) {
    await session.execute('window.__tillSearchBench.active = true;');
    await session.sendKeys(input, text);
    await eventually(
      () =>
        session.execute(
          `const b = window.__tillSearchBench;
      const last = b.records[b.records.length - 1];
      return b.records.length === arguments[1] && ((b.pending === null && (last.unchanged || last.rendered !== undefined)) ||
        (b.pending !== null && performance.now() - b.pending.heard > arguments[0]));`,
          SHOW_LIMIT_MS,
          text.length,
        ),
      SHOW_LIMIT_MS + 5000,
    );
    const got = await session.execute(`const b = window.__tillSearchBench; const r = b.records; b.records = [];
      b.active = false; b.pending = null; return r.map(({ before, expected, ...rest }) => rest);`);
    const first = got[0];
    const last = got.at(-1);
    bursts.push({
      kind,
      text,
      keys: got.length,
      typing: Math.round(last.stamp - first.stamp),
      shown: last.dom !== undefined,
      dom: Math.round(last.dom - last.stamp),
      frame: Math.round(last.frame - last.stamp),
      fromFirst: Math.round(last.frame - first.stamp),
    });
    await session.execute(SET_SEARCH_TEXT, '');
    await session.waitForText('.till-search-pane .pane-empty-state-title', 'Ready to sell');
    await sleep(600);
  }

  // The same statements through the bridge from the page's JavaScript, in typing order.
  const viaBridge = (
    await till.bridge(
      sql,
      typedStrokes.map(([s]) => searchParams(s.t, tenantId, storeId)),
    )
  ).out;
  const bridgeTimes = strokes.map(() => null);
  const mismatches = [];
  viaBridge.forEach((r, k) => {
    const [stroke, index] = typedStrokes[k];
    bridgeTimes[index] = r;
    const want = expectedRows.get(stroke.t).map((row) => [row[0], row[1], Number(row[7])].join('|'));
    const have = r.rows.map((row) => [row[0], row[1], Number(row[7])].join('|'));
    if (want.join('\n') !== have.join('\n'))
      mismatches.push({ t: stroke.t, want: want.slice(0, 3), have: have.slice(0, 3) });
  });

  // One row per keystroke.
  const samples = strokes.map((stroke, i) => {
    const r = records[i];
    const previous = i > 0 && strokes[i - 1].textIndex === stroke.textIndex ? records[i - 1] : null;
    if (r.text !== stroke.typed)
      throw new Error(`keystroke ${i}: the page had "${r.text}" where "${stroke.typed}" was typed`);
    // The time stamp of the event when it is on performance.now()'s clock (it should be).
    const start = r.stamp <= r.heard && r.heard - r.stamp < 1000 ? r.stamp : r.heard;
    let state;
    if (stroke.t === '') state = 'blank';
    else if (r.unchanged) state = 'unchanged';
    else if (r.dom === undefined) state = r.overtaken ? 'overtaken' : 'never';
    // An empty state after no grid follows the typed text at once (its title quotes it), before the
    // search's answer: it times a render, not a search.
    else if (!r.before.startsWith('grid:') && expected[stroke.t].startsWith('empty:')) state = 'at-once';
    else state = 'shown';
    return {
      ...stroke,
      state,
      stampUsed: start === r.stamp,
      mutations: r.mutations ?? 0,
      gap: previous ? r.stamp - previous.stamp : null,
      dom: Math.round(r.dom - start),
      frame: Math.round(r.frame - start),
      rendered: Math.round(r.rendered - start),
      native: nativeTimes[i],
      bridge: bridgeTimes[i],
      finalShown: r.shown,
    };
  });
  return { sql, texts, samples, bursts, mismatches, catalogue, expectedRows };
}

// ---------------------------------------------------------------------------------------------
// The cart phase

async function cartPhase({ till, counts, rand, catalogue }) {
  const { session } = till;
  // Products a cart can take: stocked here (two or more, so that no stock toast can intervene), a
  // price, a rate the totals accept.
  const sellable = catalogue.filter(
    (p) => p.stock >= 2 && p.price !== null && p.tax !== null && p.tax >= 0 && p.barcode !== 'NULL',
  );
  const chosen = sample(rand, sellable, CART_LINES + 5);
  const lines = chosen.slice(0, CART_LINES);
  const extras = chosen.slice(CART_LINES);
  await session.execute(INSTALL_CART_OBSERVER);
  const cartLines = () => session.execute("return document.querySelectorAll('.till-cart-pane .cart-line').length;");

  // Finds the product by its barcode (one card) and gives the card once the pane has settled.
  async function showCard(product) {
    await session.execute(SET_SEARCH_TEXT, product.barcode);
    await eventually(
      () =>
        session.execute(
          `const names = Array.from(document.querySelectorAll('.search-results-grid .product-card-name'), (e) => e.textContent);
      return names.length === 1 && names[0] === arguments[0];`,
          product.name,
        ),
      5000,
    );
    return session.findElement('.search-results-grid .product-card');
  }
  // The answers of the queries before the last may still be on their way: let them land.
  const settle = () => sleep(250);

  async function timedAdd(product) {
    const card = await showCard(product);
    await settle();
    const before = await cartLines();
    await session.execute(TICKER_START);
    await sleep(50);
    await session.click(card);
    const record = await eventually(
      () =>
        session.execute(
          `const b = window.__tillCartBench; const r = b.records[b.records.length - 1];
      return r && (r.rendered !== undefined || performance.now() - r.heard > arguments[0]) ? r : null;`,
          SHOW_LIMIT_MS,
        ),
      SHOW_LIMIT_MS + 5000,
    );
    await session.execute('window.__tillCartBench.records = []; window.__tillCartBench.pending = null;');
    const ticks = await session.execute(TICKER_STOP);
    if (record.name !== product.name)
      throw new Error(`clicked ${product.name}, the page heard a click on ${record.name}`);
    // The last line out again: "Decrease quantity" at 1 removes it.
    const decrease = await session.findElement(
      '.till-cart-pane .cart-line:last-child button[aria-label="Decrease quantity"]',
    );
    await session.click(decrease);
    await eventually(async () => (await cartLines()) === before, 5000);
    const start = record.stamp <= record.heard && record.heard - record.stamp < 1000 ? record.stamp : record.heard;
    const total = (text) => Number(String(text).replaceAll(',', ''));
    return {
      ok: record.dom !== undefined,
      trusted: record.trusted,
      stampUsed: start === record.stamp,
      dom: Math.round(record.dom - start),
      frame: Math.round(record.frame - start),
      rendered: Math.round(record.rendered - start),
      linesBefore: record.before.lines,
      // Frames that began after the click and before the one that ran with the line in the DOM.
      framesBetween:
        record.frameStamp === undefined ? null : ticks.filter((t) => t > start && t < record.frameStamp).length,
      // The new total is the old one and the card's price (prices include their tax, no discount).
      totalRight: record.after
        ? Math.abs(total(record.after.total) - total(record.before.total) - total(record.price)) < 0.005
        : false,
    };
  }

  const empty = [];
  for (let i = 0; i < counts.cartSamples; i += 1) empty.push(await timedAdd(extras[i % extras.length]));

  // 50 lines through the screen: search, click, wait for the line.
  for (const [k, product] of lines.entries()) {
    await session.click(await showCard(product));
    await eventually(async () => (await cartLines()) === k + 1, 5000);
  }
  await session.execute('window.__tillCartBench.records = []; window.__tillCartBench.pending = null;');
  const full = [];
  for (let i = 0; i < counts.cartSamples; i += 1) full.push(await timedAdd(extras[i % extras.length]));
  const header = await session.text(await session.findElement('.till-cart-pane .cart-count'));

  // A scanner types the code and Enter in one go: is the product added, as the one stroke it is meant
  // to be? Each code goes in with its Enter in one WebDriver call; a second later the cart and the box
  // are looked at.
  const scans = [];
  const input = await session.findElement('.till-search-pane .search-box input');
  for (const product of extras.slice(0, counts.scans)) {
    const before = await cartLines();
    await session.sendKeys(input, product.barcode + Keys.Enter);
    await sleep(1000);
    const seen = await session.execute(`return { lines: document.querySelectorAll('.till-cart-pane .cart-line').length,
      box: document.querySelector('.till-search-pane .search-box input').value,
      cards: Array.from(document.querySelectorAll('.search-results-grid .product-card-name'), (e) => e.textContent) };`);
    scans.push({
      added: seen.lines === before + 1,
      box: seen.box,
      cardShown: seen.cards.length === 1 && seen.cards[0] === product.name,
    });
    if (seen.lines === before + 1) {
      await session.click(
        await session.findElement('.till-cart-pane .cart-line:last-child button[aria-label="Decrease quantity"]'),
      );
      await eventually(async () => (await cartLines()) === before, 5000);
    } else {
      await session.execute(SET_SEARCH_TEXT, '');
    }
    await session.waitForText('.till-search-pane .pane-empty-state-title', 'Ready to sell');
    await sleep(300);
  }
  return { empty, full, header, scans };
}

// ---------------------------------------------------------------------------------------------
// The native split and the plan

function nativeSplit({ ostrelSql, file, sql, tenantId, storeId, samples, counts }) {
  const where = /WHERE p\.tenant_id[\s\S]*?(?=\nORDER BY)/.exec(sql);
  if (!where) throw new Error('no WHERE clause of products in the statement');
  const filter = `SELECT count(*) FROM products p\n${where[0]}`;
  // The same WHERE without the tenant index (a plain walk of the table), and a walk that reads only
  // the name out of each row's JSON: together they tell the index's part from the JSON's.
  const unindexed = `SELECT count(*) FROM products p NOT INDEXED\n${where[0]}`;
  const nameOnly = "SELECT count(*) FROM ot_data__products WHERE json_extract(data, '$.name') LIKE ?";
  const parts = {
    filter: 'WHERE alone (count of matches)',
    unindexed: 'the same NOT INDEXED',
    nameOnly: 'walk reading the name alone',
    statement: 'whole statement',
  };
  const picked = {};
  for (const kind of KINDS) {
    const ts = [...new Set(samples.filter((s) => s.kind === kind && s.t !== '').map((s) => s.t))];
    picked[kind] = ts
      .filter((_, i) => i % Math.max(1, Math.floor(ts.length / counts.splitTexts)) === 0)
      .slice(0, counts.splitTexts);
  }
  const statements = [];
  for (const kind of KINDS) {
    for (const t of picked[kind]) {
      const params = searchParams(t, tenantId, storeId);
      for (let r = 0; r < counts.splitRuns; r += 1) {
        statements.push({ kind, part: 'filter', sql: withLiterals(filter, params.slice(1)) });
        statements.push({ kind, part: 'unindexed', sql: withLiterals(unindexed, params.slice(1)) });
        statements.push({ kind, part: 'nameOnly', sql: withLiterals(nameOnly, [params[2]]) });
        statements.push({ kind, part: 'statement', sql: withLiterals(sql, params) });
      }
    }
  }
  const times = nativeRun(
    ostrelSql,
    file,
    statements.map((s) => s.sql),
  );
  const split = {};
  for (const kind of KINDS) {
    split[kind] = {};
    for (const part of Object.keys(parts)) {
      split[kind][part] = spread(
        statements
          .map((s, i) => [s, times[i].ms])
          .filter(([s]) => s.kind === kind && s.part === part)
          .map(([, v]) => v),
      );
    }
  }
  const plan = (text) =>
    nativeRun(ostrelSql, file, [`EXPLAIN QUERY PLAN ${text}`])[0].rows.map((r) => r.slice(3).join('|'));
  const sample = samples.find((s) => s.kind === 'name' && s.t.length >= 3) ?? samples[0];
  const planBound = plan(sql);
  const planLiteral = plan(withLiterals(sql, searchParams(sample.t, tenantId, storeId)));
  const indexes = nativeRun(ostrelSql, file, [
    "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name IN ('ot_data__products', 'ot_data__stock_movements') ORDER BY name",
  ])[0].rows.map((r) => `${r[0]}: ${r.slice(1).join('|')}`);
  const sizes = nativeRun(ostrelSql, file, [
    'SELECT (SELECT count(*) FROM ot_data__products), (SELECT sum(length(data)) FROM ot_data__products), (SELECT page_count FROM pragma_page_count), (SELECT page_size FROM pragma_page_size)',
  ])[0].rows[0].map(Number);
  return { split, parts, planBound, planLiteral, indexes, sizes, filter };
}

// ---------------------------------------------------------------------------------------------

export async function runTillSearchBench({ binary, ostrelSql, counts = FULL_COUNTS, log = console.log }) {
  const build = buildInfo(binary);
  const loads = { start: loadAverage() };
  log(`till search and cart benchmark: ${counts === SHORT_COUNTS ? 'short' : 'full'} run, ${new Date().toISOString()}`);
  log(
    `build: ${build.dir} (CMAKE_BUILD_TYPE=${build.type}, QUORVEL_BACKEND=${build.backend}); ${os.cpus().length} cores; load average ${loads.start}`,
  );
  if (build.backend !== 'local')
    log('  warning: not a build for the development back end; the sign-in will not reach it');
  if (build.type !== 'Release') log('  warning: not an optimised build; the figures say little');
  const rand = randomSource(0x7111_5ea5);
  const began = Date.now();
  const phases = [];
  const phase = (name) => phases.push(`${name} ${((Date.now() - began) / 1000).toFixed(0)} s`);
  const till = await openTill({ binary, log });
  phase('signed in');
  try {
    const frames = await till.session.executeAsync(FRAME_PERIOD);
    const period = spread(frames.slice(1).map((t, i) => t - frames[i]));
    const search = await searchPhase({ till, ostrelSql, counts, rand, log });
    loads.search = loadAverage();
    phase('search');
    const cart = await cartPhase({ till, counts, rand, catalogue: search.catalogue });
    loads.cart = loadAverage();
    phase('cart');
    const native = nativeSplit({
      ostrelSql,
      file: till.file,
      sql: search.sql,
      tenantId: till.tenantId,
      storeId: till.storeId,
      samples: search.samples,
      counts,
    });
    phase('native split');
    const result = { build, loads, period, search, cart, native, counts, phases };
    report(result, log);
    return result;
  } finally {
    await till.close();
  }
}

function report({ build, loads, period, search, cart, native, phases, counts }, log) {
  const { samples } = search;
  log('');
  log(`frames: requestAnimationFrame every ${ms(period.p50)} (p50 of ${period.n}; max ${ms(period.max)})`);
  log("timers: performance.now(), event time stamps and SQLite's clock all tick in whole milliseconds here;");
  log('  every single figure is whole ms, p50 of an even count may be a half.');
  log('');
  log(
    `SEARCH: ${search.texts.length} texts typed one key at a time (${KEY_GAP_MS.join('-')} ms apart) through WebDriver:`,
  );
  for (const kind of KINDS) {
    const ts = search.texts.filter((t) => t.kind === kind).map((t) => `"${t.text}"`);
    log(`  ${kind}: ${ts.slice(0, 4).join(', ')}${ts.length > 4 ? `, ... (${ts.length})` : ''}`);
  }
  log("  page: from the input event (its time stamp) to the frame after the pane shows that text's cards");
  log('  (MutationObserver, then requestAnimationFrame); "rendered" is a message posted from that frame.');
  log('  native: the same statement and parameters, ostrel-sql on the same file (read-only, live WAL),');
  log(
    `  prepare to last row, every keystroke's text ${counts.nativePasses} time(s) over (n counts runs); bridge: lease +`,
  );
  log("  ExecuteSql + close from the page's JavaScript on its pool, each keystroke's text once.");
  const gaps = spread(samples.filter((s) => s.gap !== null).map((s) => s.gap));
  log(
    `  keys were heard ${ms(gaps.p50)} apart (p50; ${ms(Math.min(...samples.filter((s) => s.gap !== null).map((s) => s.gap)))} to ${ms(gaps.max)})`,
  );
  const groups = [...KINDS.map((k) => [k, samples.filter((s) => s.kind === k)]), ['all', samples]];
  for (const [kind, all] of groups) {
    const byState = (state) => all.filter((s) => s.state === state);
    const shown = byState('shown');
    const atOnce = byState('at-once');
    const page = spread(shown.map((s) => s.frame));
    const nativeShown = spread(shown.flatMap((s) => s.native));
    const nativeAll = spread(all.filter((s) => s.t !== '').flatMap((s) => s.native));
    const bridgeShown = spread(shown.map((s) => s.bridge.total));
    log(
      `  ${kind}: ${all.length} keystrokes: ${shown.length} timed, ${byState('unchanged').length} left the pane as it was` +
        ` (nothing to observe), ${atOnce.length} showed an empty state at once, ${byState('overtaken').length} overtaken,` +
        ` ${byState('never').length} never shown, ${byState('blank').length} blank`,
    );
    log(`    page, input to next frame:         ${show(page)}${kind === 'all' ? '   (goal: p95 under 50 ms)' : ''}`);
    log(`    page, input to DOM:                ${show(spread(shown.map((s) => s.dom)))}`);
    log(`    page, input to after the frame:    ${show(spread(shown.map((s) => s.rendered)))}`);
    log(`    page, DOM to next frame:           ${show(spread(shown.map((s) => s.frame - s.dom)))}`);
    log(`    bridge from the page's JS:         ${show(bridgeShown)}`);
    log(`      of which ExecuteSql:             ${show(spread(shown.map((s) => s.bridge.execute)))}`);
    log(`    native, these keystrokes:          ${show(nativeShown)}`);
    log(`    native, all typed keystrokes:      ${show(nativeAll)}`);
    log(
      `    ratio page / native:               p50 ${ratio(page.p50, nativeShown.p50)}, p95 ${ratio(page.p95, nativeShown.p95)};` +
        ` page / bridge p50 ${ratio(page.p50, bridgeShown.p50)}`,
    );
    if (kind === 'all') {
      const p50 = (values) => spread(values).p50;
      const nat = p50(shown.flatMap((s) => s.native));
      const bri = p50(shown.map((s) => s.bridge.total));
      const dom = p50(shown.map((s) => s.dom));
      log(
        `    where it goes (p50s, by difference): the statement natively ${ms(nat)}; the bridge's round trips and reply` +
          ` ${ms(bri - nat)}; the page's own work to the DOM ${ms(dom - bri)}; the wait for the frame ${ms(p50(shown.map((s) => s.frame - s.dom)))}`,
      );
    }
    if (atOnce.length) log(`    empty state at once, input to next frame: ${show(spread(atOnce.map((s) => s.frame)))}`);
  }
  const never = samples.filter((s) => s.state === 'never');
  for (const s of never.slice(0, 5))
    log(`  never shown: "${s.typed}" (the pane showed ${JSON.stringify(s.finalShown.slice(0, 80))})`);
  const stamps = samples.filter((s) => s.state === 'shown' && !s.stampUsed).length;
  if (stamps)
    log(`  ${stamps} timed keystrokes started at the listener's performance.now(): their time stamp was off its clock`);
  const bursts = search.bursts;
  const burstShown = bursts.filter((b) => b.shown);
  log(
    `  scanner: ${bursts.length} barcodes typed in one WebDriver call each (${ms(spread(bursts.map((b) => b.typing)).p50)} from first to last key, p50),` +
      ` ${burstShown.length} shown; last key to next frame: ${show(spread(burstShown.map((b) => b.frame)))};` +
      ` first key to next frame: p50 ${ms(spread(burstShown.map((b) => b.fromFirst)).p50)}`,
  );
  log(
    `  the bridge and ostrel-sql gave the same rows (id, name, stock) for every keystroke: ${search.mismatches.length === 0 ? 'yes' : `no, ${search.mismatches.length} differ, e.g. ${JSON.stringify(search.mismatches[0])}`}`,
  );

  log('');
  log(`CART: WebDriver clicks on a product card (trusted events); from the click's time stamp to the frame after`);
  log(`  the cart shows the new line and a changed total; "Decrease quantity" takes the line out between samples.`);
  log(
    `  The next frame comes with the display's clock (every ${ms(period.p50)}), whenever the work is done: "click to`,
  );
  log('  next frame" is the work plus a wait of 0 to one period; a rAF loop noting frame stamps runs meanwhile.');
  for (const [name, list] of [
    ['empty cart', cart.empty],
    [`${CART_LINES}-line cart`, cart.full],
  ]) {
    const ok = list.filter((s) => s.ok);
    log(
      `  ${name}: ${list.length} adds, ${ok.length} timed, ${ok.filter((s) => s.totalRight).length} with the total raised by the price,` +
        ` ${list.filter((s) => !s.trusted).length} untrusted; lines before: ${[...new Set(list.map((s) => s.linesBefore))].join(', ')}`,
    );
    log(
      `    click to next frame:     ${show(spread(ok.map((s) => s.frame)))}${name !== 'empty cart' ? '   (goal: p95 under 16 ms)' : ''}`,
    );
    log(`    click to DOM:            ${show(spread(ok.map((s) => s.dom)))}`);
    log(`    click to after frame:    ${show(spread(ok.map((s) => s.rendered)))}`);
    const between = ok.filter((s) => s.framesBetween !== null).map((s) => s.framesBetween);
    const tally = [...new Set(between)]
      .sort((a, b) => a - b)
      .map((k) => `${between.filter((v) => v === k).length} after ${k}`)
      .join(', ');
    log(
      `    shown in the first frame that began after the click: ${between.filter((v) => v === 0).length} of ${between.length}` +
        ` (frames begun in between: ${tally})`,
    );
  }
  log(`  the cart's header after the samples: "${cart.header}"`);
  const { scans } = cart;
  log(
    `  a scanner's code and Enter in one WebDriver call, looked at 1 s later: added ${scans.filter((x) => x.added).length} of ${scans.length};` +
      ` not added, the code left in the box and its card showing: ${scans.filter((x) => !x.added && x.box !== '' && x.cardShown).length}`,
  );

  log('');
  log(
    `NATIVE, where the statement's time goes (ostrel-sql, ${counts.splitRuns} run(s) each of up to ${counts.splitTexts} texts per kind):`,
  );
  const [rows, bytes, pages, pageSize] = native.sizes;
  log(
    `  ot_data__products: ${rows} rows, ${(bytes / 1e6).toFixed(1)} MB of JSON; file ${((pages * pageSize) / 1e6).toFixed(1)} MB`,
  );
  for (const kind of KINDS) {
    log(
      `  ${kind}: ${Object.entries(native.parts)
        .map(
          ([part, name]) => `${name} p50 ${ms(native.split[kind][part].p50)}, p95 ${ms(native.split[kind][part].p95)}`,
        )
        .join('; ')}`,
    );
  }
  log('  query plan, bound parameters:');
  for (const line of native.planBound) log(`    ${line}`);
  const same = native.planBound.join('\n') === native.planLiteral.join('\n');
  log(`  query plan with the values as literals (what ostrel-sql runs): ${same ? 'the same' : 'different:'}`);
  if (!same) for (const line of native.planLiteral) log(`    ${line}`);
  log('  indexes of the two tables under the views:');
  for (const line of native.indexes) log(`    ${line}`);
  log('');
  log(`phases done at: ${phases.join(', ')}`);
  log(
    `load average: ${loads.start} at the start, ${loads.search} after the search, ${loads.cart} after the cart; build ${build.type}`,
  );
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  const short = args.includes('--short');
  const jsonAt = args.indexOf('--json');
  const json = jsonAt >= 0 ? args[jsonAt + 1] : null;
  const [binary, ostrelSql] = args.filter(
    (a, i) => a !== '--short' && (jsonAt < 0 || (i !== jsonAt && i !== jsonAt + 1)),
  );
  if (!binary || !ostrelSql) {
    console.error('usage: node bench/page/till_search_bench.mjs [--short] [--json FILE] <quorvel-till> <ostrel-sql>');
    process.exit(2);
  }
  const result = await runTillSearchBench({ binary, ostrelSql, counts: short ? SHORT_COUNTS : FULL_COUNTS });
  if (json) {
    const { catalogue, expectedRows, ...search } = result.search;
    fs.writeFileSync(json, JSON.stringify({ ...result, search }, null, 1));
  }
}
