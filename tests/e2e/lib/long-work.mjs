// Many cash sales in a row through the real window of a development build, and what the till holds
// as they go: the resident memory of the program and of its web process, what the bridge holds
// (plugin:ostrel|handle_counts, with SQLite's and malloc's bytes), and the page's own growth. The
// short journey and the full run by hand share it.
//
//   const run = await startLongWork({ sales: 200, every: 50 });
//   try { await run.sell(); } finally { await run.close(); }
//   console.log(formatSamples(run.samples));
//
// A sale: a click into the search box, three products, each by the shortest piece of its name that
// the search finds it first by, typed with Enter; the default tender Cash, a click on Complete sale,
// the success toast and the emptied cart, and the receipt at the printer double. The keys and clicks
// are the X server's own (XTEST), as a keyboard, a scanner and a mouse make them: WebDriver's input,
// which the webview's process makes up itself, costs that process memory of its own with every
// event, and would be counted as the till's. WebDriver only reads the page. Every `every` sales,
// once the upload queue has drained, the back end holds each sale once and the last toast has gone,
// a sample is taken, with the keys and clicks given so far.
//
// The page's JavaScript heap: WebKitGTK gives a page no reading of it (no performance.memory; the
// inspector's heap figures are not reachable through WebDriver; JavaScriptCore's test object, which
// JSC_useDollarVM=1 would add, is refused by this build as an invalid option). What stands in for it here, read in
// the page at each sample: the elements in the document; the event listeners added and not removed
// since the run began, counted by wrappers of addEventListener and removeEventListener installed
// when the run begins; the timers set and not yet run or cleared since then; and the web process's
// resident memory, which holds that heap.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import { startTillBackend } from './dev-backend.mjs';
import { eventually } from './harness.mjs';
import { childOf } from './processes.mjs';
import { catalogue, closeTill, openTill, settles, tillPage } from './till-page.mjs';
import { saleScreen } from './sale-screen.mjs';
import { connectX11 } from './x11.mjs';

const CASHIER = { name: 'Zawadi Njoroge', phone: '0711000202', pin: '1111', tenantId: 1, store: 1 };
// The Kilele manager receives the stock the run sells, through the store's own upload route.
const MANAGER = { phone: '0711000201', pin: '1357' };
const LINES = 3;
const SEARCH_BOX = '.till-search-pane .search-box input';
// What the page shows when typing into it fails: where the focus is, the boxes, the cart, the toasts
// and any dialog.
const PAGE_STATE = `const active = document.activeElement;
  return {
    url: location.href, readyState: document.readyState, visibility: document.visibilityState,
    active: active && (active.tagName + (active.className ? '.' + active.className : '')),
    boxes: document.querySelectorAll(${JSON.stringify(SEARCH_BOX)}).length,
    cartLines: document.querySelectorAll('.till-cart-pane .cart-list .cart-line').length,
    toasts: [...document.querySelectorAll('.toast-stack .toast-item')].map((t) => t.textContent),
    dialogs: [...document.querySelectorAll('[role=dialog], dialog')].map((d) => d.textContent.slice(0, 120)),
  };`;
const COMPLETE = '.cart-actions button.btn-primary';

// Counts what the page adds from here on and has not taken back: listeners and timers. Targets are
// held weakly, so that the count itself keeps nothing alive; a listener counts while its target is
// the window, the document, an element in the document, or anything else not yet collected.
const INSTALL_COUNTERS = `
  if (!window.__longWork) {
    const work = (window.__longWork = { toasts: 0, targets: new Set(), listening: new WeakMap(), timeouts: new Set(), intervals: new Set() });
    const captureOf = (options) => (typeof options === 'boolean' ? options : Boolean(options && options.capture));
    const add = EventTarget.prototype.addEventListener;
    const remove = EventTarget.prototype.removeEventListener;
    EventTarget.prototype.addEventListener = function (type, listener, options) {
      if (listener) {
        let held = work.listening.get(this);
        if (!held) {
          work.listening.set(this, (held = []));
          work.targets.add(new WeakRef(this));
        }
        const capture = captureOf(options);
        if (!held.some((h) => h.type === type && h.listener === listener && h.capture === capture)) held.push({ type, listener, capture });
      }
      return add.call(this, type, listener, options);
    };
    EventTarget.prototype.removeEventListener = function (type, listener, options) {
      const held = work.listening.get(this);
      if (held) {
        const capture = captureOf(options);
        const at = held.findIndex((h) => h.type === type && h.listener === listener && h.capture === capture);
        if (at >= 0) held.splice(at, 1);
      }
      return remove.call(this, type, listener, options);
    };
    const setT = window.setTimeout, clearT = window.clearTimeout, setI = window.setInterval, clearI = window.clearInterval;
    window.setTimeout = function (fn, ms, ...rest) {
      const id = setT.call(window, (...a) => { work.timeouts.delete(id); if (typeof fn === 'function') fn(...a); }, ms, ...rest);
      work.timeouts.add(id);
      return id;
    };
    window.clearTimeout = function (id) { work.timeouts.delete(id); return clearT.call(window, id); };
    window.setInterval = function (...a) { const id = setI.apply(window, a); work.intervals.add(id); return id; };
    window.clearInterval = function (id) { work.intervals.delete(id); return clearI.call(window, id); };
    new MutationObserver((records) => {
      for (const record of records) for (const node of record.addedNodes) {
        if (node.nodeType === 1 && node.matches('.toast-item.toast-success') && node.textContent.startsWith('Sale completed')) work.toasts += 1;
      }
    }).observe(document.body, { childList: true, subtree: true });
  }
  return true;`;

const READ_PAGE = `
  const work = window.__longWork;
  let listeners = 0;
  for (const ref of [...work.targets]) {
    const target = ref.deref();
    if (!target) { work.targets.delete(ref); continue; }
    const detached = target instanceof Node && target !== document && !target.isConnected;
    if (!detached) listeners += work.listening.get(target).length;
  }
  // The toasts come and go on a timer of their own; the rest of the document is the screen at rest.
  const toasts = document.querySelectorAll('.toast-stack *').length;
  return { elements: document.getElementsByTagName('*').length - toasts, listeners, timeouts: work.timeouts.size, intervals: work.intervals.size };`;

const READ_BRIDGE = `const [done] = arguments;
  window.__QUORVEL_SHELL__.invoke('plugin:ostrel|handle_counts').then(done, (error) => done({ error: String(error) }));`;

// Kibibytes of the process's resident memory (VmRSS), or null once it has gone.
export function residentKiB(pid) {
  try {
    const line = fs
      .readFileSync(`/proc/${pid}/status`, 'utf8')
      .split('\n')
      .find((l) => l.startsWith('VmRSS:'));
    return Number(line.split(/\s+/)[1]);
  } catch {
    return null;
  }
}

// The shortest piece of the product's name whose first hit, by the search's rule (SKU or name
// holding it, ASCII letters in either case, hits in the order of their names), is the product; null
// when none is. Pieces with LIKE's wildcards are left out.
export function shortestFinding(products, product) {
  const lower = (text) => `${text ?? ''}`.replace(/[A-Z]/g, (c) => c.toLowerCase());
  const name = `${product.name}`;
  for (let length = 1; length <= name.length; length += 1) {
    for (let at = 0; at + length <= name.length; at += 1) {
      const piece = name.slice(at, at + length);
      if (/[%_\s]/.test(piece[0] + piece.at(-1)) || /[%_]/.test(piece)) continue;
      const hits = products.filter(
        (p) => lower(p.name).includes(lower(piece)) || lower(p.sku).includes(lower(piece)) || `${p.barcode}` === piece,
      );
      const first = hits.reduce((a, b) => (b.name < a.name ? b : a));
      if (first === product) return piece;
    }
  }
  return null;
}

// An API sign-in of the manager, then one receipt of `quantity` for each product at the store.
async function receiveStock(backend, products, quantity) {
  const base = `http://127.0.0.1:${backend.ports.api}`;
  const post = async (path, body, token) => {
    const response = await fetch(base + path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', ...(token ? { Authorization: `JWT ${token}` } : {}) },
      body: JSON.stringify(body),
    });
    const text = await response.text();
    assert.ok(response.ok, `${path}: ${response.status} ${text}`);
    return JSON.parse(text);
  };
  const { token } = await post('/api/auth/pin-login', MANAGER);
  for (const product of products) {
    await post(
      '/api/sync/stock-movements',
      {
        id: randomUUID(),
        tenant: CASHIER.tenantId,
        store: CASHIER.store,
        product: Number(product.id),
        quantityDelta: quantity,
        reason: 'receive',
        relatedOrder: null,
        sourceTerminal: null,
        clientTimestamp: new Date().toISOString(),
        variant: null,
      },
      token,
    );
  }
}

// Drawn without the webview's compositor. On the software GL of a machine without a graphics card
// (Mesa's llvmpipe, as under Xvfb) its compositor and GPU painting threads crash the web process now
// and then inside Mesa's rasteriser, seen once in 1,000 to 2,500 sales at this pace: the shell
// reloads the page, as it should, but the sale in progress is gone and the run with it. The floor
// runs the same way.
export const WEBVIEW_ENV = { WEBKIT_DISABLE_COMPOSITING_MODE: '1' };

export async function startLongWork({ sales, every, log = () => {} }) {
  const backend = await startTillBackend();
  let harness;
  let session;
  let x;
  const page = tillPage(() => session);
  const till = saleScreen(() => session, page);
  const samples = [];
  try {
    // Priced products, each with the shortest text that finds it first (the search orders its hits
    // by name), so that a sale takes as few keys as a cashier who knows the shop would type.
    const products = await catalogue(backend, CASHIER.tenantId, CASHIER.store);
    const chosen = products
      .filter((p) => p.sell_price !== null && p.stock > 0)
      .map((p) => ({ ...p, keys: shortestFinding(products, p) }))
      .filter((p) => p.keys !== null)
      .sort((a, b) => a.keys.length - b.keys.length || (a.name < b.name ? -1 : 1))
      .slice(0, LINES);
    assert.equal(chosen.length, LINES, 'three products to sell');
    await receiveStock(backend, chosen, sales + 10);

    [harness, session] = await openTill('light', WEBVIEW_ENV);
    await page.nameTill('Long Work');
    await page.signIn(CASHIER);
    await till.usePrinter('127.0.0.1', backend.ports.printer);
    await settles(async () => (await till.shift())?.form, 'open', 20000);
    await till.openShift('0');
    await settles(async () => (await till.shift())?.form, 'close', 20000);
    const terminal = await page.stored('zentic-desk-terminal-id');
    const tillPid = childOf(harness.driver.pid, 'quorvel-till');
    const webPid = childOf(tillPid, 'WebKitWebProcess');
    assert.ok(tillPid && webPid, 'the program and its web process');
    await session.execute(INSTALL_COUNTERS);
    await backend.control.delete('/printer/jobs');
    x = await connectX11(harness.display);
    const window = await eventually(() => x.windowOfProcess(tillPid), 20000);
    const input = { keys: 0, clicks: 0 };
    // A click at the middle of the element, once it stands still.
    async function clickOn(css) {
      const { x: left, y: top, width, height } = await session.standingStill(await session.findElement(css));
      await x.click(window, [left + width / 2, top + height / 2]);
      input.clicks += 1;
    }
    const started = Date.now();
    let ordersBefore = (await backend.rows('orders')).filter((o) => o.terminal === terminal).length;
    assert.equal(ordersBefore, 0, 'a new till has sold nothing');

    async function sample(sold) {
      // Quiet: the queue drained, and the back end holds every sale of this till exactly once.
      await settles(till.pending, null, 60000);
      // And at rest on screen: the toasts, each with its timer, gone.
      await eventually(
        () => session.execute("return document.querySelectorAll('.toast-stack .toast-item').length === 0;"),
        10000,
      );
      const orders = (await backend.rows('orders')).filter((o) => o.terminal === terminal);
      assert.equal(new Set(orders.map((o) => o.id)).size, sold, `the back end holds the ${sold} sales once each`);
      assert.equal(orders.length, sold);
      // The frame's polls (the queue's count every 2 s, today's figures every 5 s) each hold a reader
      // for the moment of their query: a count taken in that moment is no leak, and a leaked lease or
      // statement is still there 5 s on.
      let bridge;
      const outAt = (b) => b.connections + b.readersOut + b.writersOut + b.statements;
      for (const deadline = Date.now() + 5000; ;) {
        bridge = await session.executeAsync(READ_BRIDGE);
        assert.ok(!bridge.error, `handle_counts: ${bridge.error}`);
        if (outAt(bridge) === 0 || Date.now() > deadline) break;
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
      const inPage = await session.execute(READ_PAGE);
      const taken = {
        sales: sold,
        seconds: (Date.now() - started) / 1000,
        tillKiB: residentKiB(tillPid),
        webKiB: residentKiB(webPid),
        ...inPage,
        bridge,
        ...input,
      };
      samples.push(taken);
      log(taken);
      return taken;
    }

    async function sellOne(n) {
      await clickOn(SEARCH_BOX);
      // The focus there before the keys: the webview hands keys and clicks on in queues of their own.
      await eventually(
        () => session.execute('return document.activeElement === document.querySelector(arguments[0]);', SEARCH_BOX),
        20000,
      );
      for (let line = 0; line < LINES; line += 1) {
        const { name, keys } = chosen[line];
        input.keys += await x.type(`${keys}\n`);
        // The line is in the cart once, and the box is empty again for the next name.
        const ok = await session.executeAsync(
          `const [count, box, done] = arguments;
          const deadline = Date.now() + 20000;
          const look = () => {
            const lines = document.querySelectorAll('.till-cart-pane .cart-list .cart-line').length;
            const input = document.querySelector(box);
            if (lines === count && input && input.value === '') done(true);
            else if (Date.now() > deadline) done({ lines, text: input && input.value });
            else requestAnimationFrame(look);
          };
          look();`,
          line + 1,
          SEARCH_BOX,
        );
        if (ok !== true) {
          const seen = await session.execute(PAGE_STATE).catch((e) => `unreadable: ${e.message}`);
          assert.fail(`sale ${n}: ${name} not added (${JSON.stringify(ok)}); the page: ${JSON.stringify(seen)}`);
        }
      }
      await clickOn(COMPLETE);
      const done = await session.executeAsync(
        `const [count, done] = arguments;
        const deadline = Date.now() + 20000;
        const look = () => {
          const empty = document.querySelectorAll('.till-cart-pane .cart-list .cart-line').length === 0;
          if (window.__longWork.toasts === count && empty) done(true);
          else if (Date.now() > deadline) done({ toasts: window.__longWork.toasts, empty });
          else requestAnimationFrame(look);
        };
        look();`,
        n,
      );
      assert.equal(done, true, `sale ${n} completed (${JSON.stringify(done)})`);
      const { jobs } = await backend.control.get('/printer/jobs/wait?count=1&timeout=20000');
      assert.equal(jobs.length, 1, `sale ${n}: one receipt`);
      await backend.control.delete('/printer/jobs');
    }

    return {
      samples,
      tillPid,
      webPid,
      // What was typed for each sale, for the floor to type the same.
      lines: chosen.map((p) => p.keys),
      async sell() {
        for (let n = 1; n <= sales; n += 1) {
          await sellOne(n);
          if (n % every === 0 || n === sales) await sample(n);
        }
      },
      close: () => {
        x.end();
        return closeTill({ session, harness, backend });
      },
    };
  } catch (error) {
    x?.end();
    await closeTill({ session, harness, backend });
    throw error;
  }
}

// SQLite's own allocations may grow to what the till's pools ask of it, per database: the writer's
// page cache of 50 MiB (cache_size -51200), five readers at SQLite's default of 2,000 KiB each, and 4
// MiB for schemas, statements and the rest.
export const SQLITE_BOUND_KIB = 51200 + 5 * 2000 + 4096;

// The program's memory, in KiB, from a sample: the bridge's counts give SQLite's bytes and malloc's
// (in use, and held from the system in use or free; SQLite allocates through malloc), the kernel the
// resident whole. What the till allocates itself is malloc's in use less SQLite's; what malloc holds
// free is what was freed around the caches and not given back; the rest of the resident memory is
// outside malloc (the program's and its libraries' pages, thread stacks, graphics buffers).
const heapReading = (value) => (typeof value === 'number' && value >= 0 ? value / 1024 : NaN);
export const memoryOf = (s) => {
  const sqlite = heapReading(s.bridge.sqliteBytes);
  const inUse = heapReading(s.bridge.heapInUse);
  const held = heapReading(s.bridge.heapHeld);
  return { sqlite, own: inUse - sqlite, free: held - inUse, outside: (s.tillKiB ?? NaN) - held };
};

// What must hold over a run, from the sample `base` on: the till's own heap (malloc's in use less
// SQLite's) and the resident memory outside malloc each stay within `memoryBound` (1.1: 10 %) of
// their figures there, and SQLite's allocations within SQLITE_BOUND_KIB for each open database. The
// resident whole grows besides while SQLite's page cache fills to its bound as the file grows (and
// malloc keeps some of what was freed among its pages): the table shows it, the judge holds its
// parts. At every sample, taken at rest, the bridge holds no lease and no statement, and the same
// databases and subscriptions as at the first; and the page's elements, listeners and timers do not
// grow past the base sample's by more than `slack`, where one per sale would have added a figure per
// sale. With `floor`, the samples of the webview alone given the same input (lib/input-floor.mjs),
// the resident memory outside malloc that the floor gained between the same two sales counts as the
// webview's, not the till's; the floor must have been given the same keys and clicks. Gives the
// texts of what failed (none: it held).
export function judge(samples, { base, memoryBound, slack = 5, floor = null }) {
  const failed = [];
  const from = samples.find((s) => s.sales >= base);
  const last = samples.at(-1);
  if (!from || from === last) return [`no sample after the base of ${base} sales to compare with`];
  for (const s of samples) {
    const { sqliteBytes, heapInUse, heapHeld, ...b } = s.bridge;
    if (b.connections !== 0 || b.readersOut !== 0 || b.writersOut !== 0 || b.statements !== 0) {
      failed.push(`at ${s.sales} sales the bridge holds ${JSON.stringify(b)} at rest`);
    }
    if (b.databases !== samples[0].bridge.databases || b.subscriptions !== samples[0].bridge.subscriptions) {
      failed.push(
        `at ${s.sales} sales the bridge holds ${b.databases} databases and ${b.subscriptions} subscriptions, at ${samples[0].sales} ${samples[0].bridge.databases} and ${samples[0].bridge.subscriptions}`,
      );
    }
    const bound = SQLITE_BOUND_KIB * Math.max(b.databases, 1);
    const { sqlite } = memoryOf(s);
    if (!(sqlite <= bound)) {
      failed.push(
        `at ${s.sales} sales SQLite holds ${mib(sqlite)} MiB, bound ${mib(bound)} MiB for ${b.databases} databases`,
      );
    }
  }
  const [a, z] = [memoryOf(from), memoryOf(last)];
  // The webview's own share of the growth outside malloc, from the floor.
  let webview = 0;
  if (floor) {
    const [fa, fz] = [floor.find((f) => f.sales === from.sales), floor.find((f) => f.sales === last.sales)];
    if (!fa || !fz) failed.push(`the floor has no sample at ${from.sales} and ${last.sales} sales`);
    else if (fz.keys !== last.keys || fz.clicks !== last.clicks) {
      failed.push(
        `the floor was given ${fz.keys} keys and ${fz.clicks} clicks, the till ${last.keys} and ${last.clicks}`,
      );
    } else webview = Math.max(0, memoryOf(fz).outside - memoryOf(fa).outside);
  }
  for (const [key, what, share] of [
    ['own', "the program's own heap (malloc's in use less SQLite's)", 0],
    ['outside', "the program's resident memory outside malloc", webview],
  ]) {
    const grown = (z[key] - share) / a[key];
    if (!(grown <= memoryBound)) {
      const less = floor && key === 'outside' ? `, ${mib(share)} MiB of it the webview's own for the same input` : '';
      failed.push(
        `${what} went from ${mib(a[key])} MiB at ${from.sales} sales to ${mib(z[key])} MiB at ${last.sales}${less} (x${grown.toFixed(3)}, bound x${memoryBound})`,
      );
    }
  }
  for (const key of ['elements', 'listeners', 'timeouts', 'intervals']) {
    if (last[key] > from[key] + slack)
      failed.push(`the page's ${key} went from ${from[key]} at ${from.sales} sales to ${last[key]} at ${last.sales}`);
  }
  return failed;
}

// The floor's samples as a table, one row each.
export function formatFloor(floor) {
  const head = ['sales', 'keys', 'clicks', 'floor MiB', 'heap held', 'outside'];
  return table(
    head,
    floor.map((f) => [
      f.sales,
      f.keys,
      f.clicks,
      mib(f.tillKiB),
      mib(heapReading(f.bridge.heapHeld)),
      mib(memoryOf(f).outside),
    ]),
  );
}

// Rows of cells under their heads, each column right-aligned to its widest.
function table(head, rows) {
  const cells = rows.map((row) => row.map(String));
  const widths = head.map((h, c) => Math.max(h.length, ...cells.map((r) => r[c].length)));
  const line = (row) => row.map((cell, c) => cell.padStart(widths[c])).join('  ');
  return [line(head), ...cells.map(line)].join('\n');
}

const mib = (kib) => (kib === null || Number.isNaN(kib) ? '-' : (kib / 1024).toFixed(1));

// The samples as a table, one row each.
export function formatSamples(samples) {
  const head = [
    'sales',
    'seconds',
    'sales/s',
    'till MiB',
    'sqlite',
    'own heap',
    'heap free',
    'outside',
    'web MiB',
    'elements',
    'listeners+',
    'timeouts+',
    'intervals+',
    'dbs',
    'conns',
    'subs',
    'readers',
    'writers',
    'stmts',
  ];
  const rows = samples.map((s, i) => {
    const before = samples[i - 1];
    const rate = before ? (s.sales - before.sales) / (s.seconds - before.seconds) : s.sales / s.seconds;
    const b = s.bridge;
    const m = memoryOf(s);
    return [
      s.sales,
      s.seconds.toFixed(1),
      rate.toFixed(2),
      mib(s.tillKiB),
      mib(m.sqlite),
      mib(m.own),
      mib(m.free),
      mib(m.outside),
      mib(s.webKiB),
      s.elements,
      s.listeners,
      s.timeouts,
      s.intervals,
      b.databases,
      b.connections,
      b.subscriptions,
      b.readersOut,
      b.writersOut,
      b.statements,
    ];
  });
  return table(head, rows);
}
