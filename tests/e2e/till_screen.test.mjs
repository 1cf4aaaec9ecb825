// The till screen as a cashier meets it, in the real window of a development build against the
// development back end's demo store: the top bar with today's figures, the product search, the cart
// with its steppers, discounts and totals, the tender, the customers of a credit sale, the terminal
// settings and log-out, the automatic store choice of a user without a fixed store, and the screen in
// the dark scheme. The steps run in order on one till, as a shop's day would.
//
// What the screen should show is worked out here from the back end's own rows (its orders, products,
// stock movements and customers), which are what synchronisation brings to the till's database.
//
// QUORVEL_TILL_BINARY   the program, built with -DQUORVEL_BACKEND=local
// E2E_OUTPUT_DIR        where the screenshots go (the build folder)
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, test } from 'node:test';
import { isDeepStrictEqual } from 'node:util';
import { startTillBackend } from './lib/dev-backend.mjs';
import { eventually } from './lib/harness.mjs';
import {
  catalogue as storeCatalogue,
  closeTill,
  displayInput,
  loadMoney,
  openTill,
  productNamed,
  SAVED_SIGN_IN as SAVED,
  settles,
  tillPage,
  TIME_ZONE,
} from './lib/till-page.mjs';
import { Keys } from './lib/webdriver.mjs';

const NAIROBI_OFFSET_MS = 3 * 3600_000;
const CASHIER = {
  name: 'Zawadi Njoroge',
  phone: '0711000202',
  pin: '1111',
  role: 'cashier',
  tenant: 'Nyota Duka',
  tenantId: 1,
  store: 1,
};
const KIOSK_OWNER = {
  name: 'Pendo Mutua',
  phone: '0722000100',
  pin: '9090',
  role: 'owner',
  tenant: 'Kibanda cha Pendo',
  tenantId: 2,
};
const OWNER = {
  name: 'Achieng Mwakio',
  phone: '0711000100',
  pin: '2580',
  role: 'owner',
  tenant: 'Nyota Duka',
  tenantId: 1,
};
const TILL_NAME = 'Front Counter';
const endpoints = JSON.parse(
  fs.readFileSync(new URL('../../frontend/src/lib/endpoints.local.json', import.meta.url), 'utf8'),
);

let backend;
let harness;
let session;
let money;
let lightBackground;
const {
  type,
  press,
  click,
  drawn,
  stored,
  toastMark,
  toastsSince,
  expectToast,
  picture,
  nameTill,
  signIn,
  logOut,
  cartLines,
  cartHeader,
  topBar,
} = tillPage(() => session);

before(async () => {
  money = await loadMoney();
  backend = await startTillBackend();
  [harness, session] = await openTill('light');
});

after(() => closeTill({ session, harness, backend }));

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const amount = (value) => value.toFixed(2);
const byName = (a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);
// SQL LIKE '%text%' on the demo data, whose texts are all ASCII.
const contains = (value, text) => typeof value === 'string' && value.toLowerCase().includes(text.toLowerCase());
const rows = (table) => backend.rows(table);
const lastSeq = () => backend.lastSeq();
const apiRequests = async (from) => backend.requests({ server: 'api', type: 'request' }, from);
const header = (entry, name) => entry.headers.filter(([n]) => n.toLowerCase() === name.toLowerCase()).map(([, v]) => v);

// ---- What the screen shows, read in one look each -------------------------------------------------

const searchBox = '.till-search-pane .search-box input';
const paneState = () =>
  session.execute(`const state = document.querySelector('.till-search-pane .pane-empty-state');
    return state && [state.querySelector('.pane-empty-state-title').innerText, state.querySelector('.pane-empty-state-hint').innerText];`);
const cards = () =>
  session.execute(`return [...document.querySelectorAll('.till-search-pane .search-results-grid .product-card')].map((card) => ({
      name: card.querySelector('.product-card-name').innerText,
      sku: card.querySelector('.product-card-meta').innerText,
      price: card.querySelector('.product-card-price').innerText,
      stock: card.querySelector('.product-card-stock').innerText,
      out: card.classList.contains('is-out-of-stock') && card.querySelector('.product-card-stock').classList.contains('is-out'),
      disabled: card.disabled,
    }));`);
const totalsRows = () =>
  session.execute(`return [...document.querySelectorAll('.till-cart-footer .totals-block .totals-row')].map((row) =>
      [row.className, ...[...row.children].map((cell) => cell.innerText)]);`);
const tenders = () =>
  session.execute(`return [...document.querySelectorAll('.till-cart-footer .tender-toggle[role=group][aria-label="Tender type"] button')].map((b) =>
      [b.innerText, b.getAttribute('aria-pressed')]);`);
const pickerResults = () =>
  session.execute(
    "return [...document.querySelectorAll('.customer-picker .customer-picker-results button')].map((b) => b.innerText);",
  );
const pickerFace = () =>
  session.execute(`if (document.querySelector('.customer-picker-selected')) return 'selected';
    return document.querySelector('.customer-picker') ? 'search' : null;`);
// Presses a stepper button of the cart line of the product named `name`.
async function stepper(name, label) {
  const names = (await cartLines()).map((l) => l.name);
  assert.ok(names.includes(name), `${name} is in the cart`);
  await press(
    (await session.findElements(`.cart-line .qty-stepper button[aria-label="${label}"]`))[names.indexOf(name)],
  );
}
const selectedCustomer = () =>
  session.execute("return document.querySelector('.customer-picker-selected > span')?.innerText ?? null;");
// ---- What the screen should show, from the back end's rows ----------------------------------------

// Today's local midnight in Nairobi, which keeps UTC+3 all year.
function nairobiMidnight(now = Date.now()) {
  const local = new Date(now + NAIROBI_OFFSET_MS);
  return new Date(Date.UTC(local.getUTCFullYear(), local.getUTCMonth(), local.getUTCDate()) - NAIROBI_OFFSET_MS);
}

const catalogue = (tenantId = CASHIER.tenantId, storeId = CASHIER.store) => storeCatalogue(backend, tenantId, storeId);

// Matches anywhere in the SKU or the name, the barcode only whole; at most 20, by name.
const expectedHits = (products, text) =>
  products
    .filter((p) => contains(p.sku, text.trim()) || p.barcode === text.trim() || contains(p.name, text.trim()))
    .sort(byName)
    .slice(0, 20);
const card = (p) => ({
  name: p.name,
  sku: p.sku,
  price: p.sell_price === null ? 'No price' : amount(p.sell_price),
  stock: p.stock <= 0 ? 'Out of stock' : `${p.stock} in stock`,
  out: p.stock <= 0,
  disabled: p.stock <= 0 || p.sell_price === null,
});

// Types `text` into the search box and waits until the grid shows what the catalogue says it finds.
async function search(products, text) {
  await type(searchBox, text);
  const expected = expectedHits(products, text).map(card);
  try {
    await settles(cards, expected, 20000);
  } catch (error) {
    const typed = await session.property(await session.findElement(searchBox), 'value');
    throw new Error(
      `${error.message}\nthe box holds ${JSON.stringify(typed)}; the pane shows ${JSON.stringify(await paneState())}`,
    );
  }
  return expected;
}

// Customers match by name or stored phone text; at most 10, by name in byte order.
const expectedCustomers = (customers, tenantId, text) =>
  customers
    .filter((c) => c.tenant_id === tenantId && (contains(c.name, text.trim()) || contains(c.phone, text.trim())))
    .sort(byName)
    .slice(0, 10)
    .map((c) => `${c.name}${c.phone ? ` (${c.phone})` : ''}`);

// ---- The journey -----------------------------------------------------------------------------------

test('the top bar names the tenant, the user, the role and the till; today counts from local midnight', async () => {
  await nameTill(TILL_NAME);
  await signIn(CASHIER);
  const clock = await session.execute(`const now = new Date();
    return { offset: now.getTimezoneOffset(), midnight: new Date(now.getFullYear(), now.getMonth(), now.getDate()).toISOString() };`);
  assert.deepEqual(
    clock,
    { offset: -180, midnight: nairobiMidnight().toISOString() },
    `the program runs in ${TIME_ZONE}`,
  );

  const midnight = nairobiMidnight();
  const store = (await rows('orders')).filter(
    (o) => o.tenant_id === CASHIER.tenantId && o.store_id === CASHIER.store && o.status === 'completed',
  );
  const atMidnight = store.find((o) => o.synced_at === midnight.toISOString());
  const justBefore = store.find((o) => o.synced_at === new Date(midnight.getTime() - 1).toISOString());
  assert.ok(
    atMidnight && justBefore,
    "the seed has a sale at local midnight and one 1 ms before (the seed's day must still be today in Nairobi)",
  );
  const sum = (orders) => orders.reduce((total, o) => total + o.total, 0);
  const today = sum(store.filter((o) => o.synced_at >= midnight.toISOString()));
  // The boundary is only proven if moving either sale across it would change the figure.
  assert.ok(atMidnight.total > 0 && justBefore.total > 0);
  assert.notEqual(amount(today - atMidnight.total), amount(today));
  assert.notEqual(amount(today + justBefore.total), amount(today));
  const unpaid = store.filter((o) => o.tender_type === 'credit' && o.payment_status === 'pending');
  assert.ok(unpaid.length > 0, 'the demo store has unpaid credit sales');

  // The figures are read every 5 s; they are right once synchronisation has brought the orders.
  await settles(
    topBar,
    {
      title: CASHIER.tenant,
      sub: `${CASHIER.name} · ${CASHIER.role} · ${TILL_NAME}`,
      stats: [
        ['Today', amount(today), 'Total completed sales today, this store', false],
        ['Unpaid credit', `${unpaid.length} · ${amount(sum(unpaid))}`, 'Credit sales not yet paid, this store', true],
      ],
      pill: ['status-pill online', 'Online'],
    },
    40000,
  );
  assert.deepEqual(await paneState(), [
    'Ready to sell',
    'Scan a barcode or start typing to add a product to the sale.',
  ]);
  assert.equal(
    await session.execute('return document.activeElement === document.querySelector(arguments[0]);', searchBox),
    true,
    'the search box has the focus',
  );
  assert.equal(await cartHeader(), 'Current sale 0 items');
  lightBackground = await session.execute(
    "return getComputedStyle(document.querySelector('.till-topbar')).backgroundColor;",
  );
  await picture('till-screen-empty');
});

test("search by part of a name, a SKU or a whole barcode: the catalogue's products with this store's stock, at most 20 by name", async () => {
  const products = await catalogue();
  const sugar = productNamed(products, 'Sugar Loose (kg)');
  const cases = [
    { text: 'thermos', why: 'part of a name, in another case' },
    { text: 'nd-0002', why: 'part of a SKU' },
    { text: sugar.barcode, why: 'a whole barcode' },
    { text: 'Matchbox', why: "only this tenant's products, though the kiosk sells one too" },
    { text: 'Soda', why: 'more than 20 matches' },
  ];
  for (const { text, why } of cases) {
    const shown = await search(products, text);
    assert.ok(shown.length > 0, why);
    if (text === 'Soda') {
      assert.equal(shown.length, 20, why);
      assert.ok(products.filter((p) => contains(p.name, 'Soda')).length > 20, why);
      await picture('till-screen-results');
    }
  }
  // A barcode matches whole only; the empty state names the trimmed text in curly quotes.
  const part = sugar.barcode.slice(0, -1);
  await type(searchBox, `  ${part}  `);
  await settles(
    paneState,
    [`No products match \u201c${part}\u201d`, 'Try a different name, SKU, or scan the barcode directly.'],
    20000,
  );
  assert.deepEqual(await cards(), []);
});

test('a scanned barcode and its Enter add the product and empty the box; Enter without hits does nothing', async () => {
  const products = await catalogue();
  const sugar = productNamed(products, 'Sugar Loose (kg)');
  // A scanner types the code and Enter in one stroke, faster than any search answers: Enter takes
  // the first hit of the code itself, not whatever shows at that moment.
  await type(searchBox, `${sugar.barcode}${Keys.Enter}`);
  await settles(cartLines, [
    {
      name: sugar.name,
      price: `${amount(sugar.sell_price)} each`,
      quantity: '1',
      total: amount(sugar.sell_price),
      discount: null,
    },
  ]);
  assert.equal(await session.property(await session.findElement(searchBox), 'value'), '');
  assert.deepEqual(await paneState(), [
    'Ready to sell',
    'Scan a barcode or start typing to add a product to the sale.',
  ]);
  assert.equal(await cartHeader(), 'Current sale 1 item');

  await type(searchBox, 'zzqx');
  await settles(
    paneState,
    ['No products match \u201czzqx\u201d', 'Try a different name, SKU, or scan the barcode directly.'],
    20000,
  );
  const mark = await toastMark();
  await session.sendKeys(await session.findElement(searchBox), Keys.Enter);
  await drawn();
  assert.equal(await session.property(await session.findElement(searchBox), 'value'), 'zzqx');
  assert.equal((await cartLines()).length, 1);
  assert.deepEqual(await toastsSince(mark), []);
});

test('a product out of stock or without a price: a disabled card, and Enter on it is refused with its reason', async () => {
  const products = await catalogue();
  const cases = [
    { text: 'Umbrella', name: 'Umbrella Large', toast: 'Only 0 Umbrella Large left in stock' },
    { text: 'Charcoal', name: 'Charcoal Bag 4kg', toast: 'Only -3 Charcoal Bag 4kg left in stock' },
    {
      text: 'Sukuma',
      name: 'Sukuma Wiki (priced at the till)',
      toast: 'Sukuma Wiki (priced at the till) has no price',
    },
  ];
  for (const { text, name, toast } of cases) {
    const [first] = await search(products, text);
    assert.equal(first.name, name);
    assert.equal(first.disabled, true, name);
    const mark = await toastMark();
    await session.sendKeys(await session.findElement(searchBox), Keys.Enter);
    await expectToast(mark, toast);
    assert.equal(
      await session.property(await session.findElement(searchBox), 'value'),
      text,
      'a refused add keeps the search',
    );
    assert.deepEqual(
      (await cartLines()).map((l) => l.name),
      ['Sugar Loose (kg)'],
    );
  }
  // The stock figures behind the first two cases, as the demo store promises them.
  assert.deepEqual(
    ['Umbrella Large', 'Charcoal Bag 4kg'].map((name) => productNamed(products, name).stock),
    [0, -3],
  );
});

test('the stock limit: an add beyond the stock, from a new search or the stepper, is refused and the quantity stays', async () => {
  const products = await catalogue();
  const cases = [
    { name: 'Sugar Loose (kg)', stock: 2.5, text: productNamed(products, 'Sugar Loose (kg)').barcode },
    { name: 'Thermos Flask 1L', stock: 2, text: 'Thermos Flask' },
  ];
  for (const { name, stock, text } of cases) {
    assert.equal(productNamed(products, name).stock, stock, `${name}'s stock at the store`);
    const quantity = async () => (await cartLines()).find((l) => l.name === name)?.quantity ?? '0';
    while (Number(await quantity()) < Math.floor(stock)) {
      const before = Number(await quantity());
      await search(products, text);
      await session.sendKeys(await session.findElement(searchBox), Keys.Enter);
      await settles(quantity, String(before + 1));
    }
    let mark = await toastMark();
    await search(products, text);
    await session.sendKeys(await session.findElement(searchBox), Keys.Enter);
    await expectToast(mark, `Only ${stock} ${name} left in stock`);
    assert.equal(await quantity(), String(Math.floor(stock)));
    assert.equal(await session.property(await session.findElement(searchBox), 'value'), text);

    mark = await toastMark();
    await stepper(name, 'Increase quantity');
    await expectToast(mark, `Only ${stock} ${name} left in stock`);
    assert.equal(await quantity(), String(Math.floor(stock)));
  }
  await type(searchBox, '');
});

test('the steppers: "Decrease quantity" lowers the quantity, and at 1 removes the line', async () => {
  assert.equal(await cartHeader(), 'Current sale 2 items');
  await stepper('Thermos Flask 1L', 'Decrease quantity');
  await settles(
    async () => (await cartLines()).map((l) => [l.name, l.quantity]),
    [
      ['Sugar Loose (kg)', '2'],
      ['Thermos Flask 1L', '1'],
    ],
  );
  await stepper('Thermos Flask 1L', 'Decrease quantity');
  await settles(cartHeader, 'Current sale 1 item');
  assert.deepEqual(
    (await cartLines()).map((l) => [l.name, l.quantity]),
    [['Sugar Loose (kg)', '2']],
  );
  await stepper('Sugar Loose (kg)', 'Decrease quantity');
  await settles(async () => (await cartLines()).map((l) => [l.name, l.quantity]), [['Sugar Loose (kg)', '1']]);
  await stepper('Sugar Loose (kg)', 'Decrease quantity');
  await settles(cartHeader, 'Current sale 0 items');
  assert.deepEqual(await cartLines(), []);
  assert.equal(
    await session.text(await session.findElement('.till-cart-pane .cart-empty .cart-empty-hint')),
    'Cart is empty - search or scan a product to get started.',
  );
});

// A scanner is a keyboard: its code and Enter go wherever the focus is, so they are typed here on the
// display's keyboard, after presses of the display's mouse.
test('a scan reaches the search after a press on a card or a stepper, and replaces a text that found nothing', async () => {
  const products = await catalogue();
  const [thermos, sugar, milk] = ['Thermos Flask 1L', 'Sugar Loose (kg)', 'Maziwa Fresh 1L'].map((name) =>
    productNamed(products, name),
  );
  assert.deepEqual(await cartLines(), []);
  const input = await displayInput(harness, session);
  try {
    const quantities = async () => (await cartLines()).map((l) => [l.name, l.quantity]);

    await search(products, thermos.name);
    await input.press((await session.findElements('.search-results-grid .product-card'))[0]);
    await settles(quantities, [[thermos.name, '1']]);
    await input.type(`${sugar.barcode}\n`);
    await settles(
      quantities,
      [
        [thermos.name, '1'],
        [sugar.name, '1'],
      ],
      20000,
    );

    await input.press(
      (await session.findElements('.cart-line .qty-stepper button[aria-label="Increase quantity"]'))[0],
    );
    await settles(quantities, [
      [thermos.name, '2'],
      [sugar.name, '1'],
    ]);
    await input.type(`${sugar.barcode}\n`);
    await settles(
      quantities,
      [
        [thermos.name, '2'],
        [sugar.name, '2'],
      ],
      20000,
    );

    // A code that finds nothing stays in the box, selected once its answer is in; the next scan
    // takes its place instead of being appended to it.
    await input.type('zzqx\n');
    await settles(
      () =>
        session.execute(
          'const box = document.querySelector(arguments[0]); return [box.value, box.selectionStart, box.selectionEnd];',
          searchBox,
        ),
      ['zzqx', 0, 4],
      20000,
    );
    assert.equal((await cartLines()).length, 2);
    await input.type(`${milk.barcode}\n`);
    await settles(
      quantities,
      [
        [thermos.name, '2'],
        [sugar.name, '2'],
        [milk.name, '1'],
      ],
      20000,
    );
    assert.equal(await session.property(await session.findElement(searchBox), 'value'), '');
  } finally {
    input.end();
  }
  // The cart empty again for the steps that follow.
  for (const [name, count] of [
    [thermos.name, 2],
    [sugar.name, 2],
    [milk.name, 1],
  ]) {
    for (let k = 0; k < count; k += 1) await stepper(name, 'Decrease quantity');
  }
  await settles(cartLines, []);
});

test("a discount is clamped to its maximum with a toast, follows a lower quantity silently, and a negative one is 0; the totals are lib/money's", async () => {
  const products = await catalogue();
  const cheese = productNamed(products, 'Cheese Cheddar 200g');
  const butter = productNamed(products, 'Butter 250g');
  const milk = productNamed(products, 'Maziwa Fresh 1L');
  // One line with a discount limit, one without (NULL) and one with a limit of 0; VAT and zero-rated.
  assert.deepEqual(
    [cheese, butter, milk].map((p) => [p.max_discount_percent, p.tax_rate]),
    [
      [10, 0.16],
      [null, 0.16],
      [0, 0],
    ],
  );
  const field = '.cart-line-discount input';
  const addByClick = async (product) => {
    await search(products, product.name);
    await press((await session.findElements('.search-results-grid .product-card'))[0]);
    await settles(async () => (await cartLines()).some((l) => l.name === product.name), true);
  };

  await addByClick(cheese);
  await stepper(cheese.name, 'Increase quantity');
  const maxAt = (quantity) => (quantity * cheese.sell_price * cheese.max_discount_percent) / 100;
  await settles(async () => (await cartLines())[0].discount, { value: '', max: amount(maxAt(2)) });

  // Typed one key at a time, so the number must be above the maximum only at its last key.
  let mark = await toastMark();
  await type(field, String(Math.floor(maxAt(2)) + 1));
  await expectToast(mark, `Max discount for ${cheese.name} is ${amount(maxAt(2))}`);
  await settles(async () => (await cartLines())[0].discount, { value: String(maxAt(2)), max: amount(maxAt(2)) });

  mark = await toastMark();
  await stepper(cheese.name, 'Decrease quantity');
  await settles(async () => (await cartLines())[0], {
    name: cheese.name,
    price: `${amount(cheese.sell_price)} each`,
    quantity: '1',
    total: amount(cheese.sell_price - maxAt(1)),
    discount: { value: String(maxAt(1)), max: amount(maxAt(1)) },
  });
  await type(field, '-5');
  await settles(async () => (await cartLines())[0].discount, { value: '', max: amount(maxAt(1)) });
  await drawn();
  assert.deepEqual(await toastsSince(mark), [], 'lowering the quantity and a negative discount show no toast');
  assert.deepEqual(
    (await totalsRows()).map(([, label]) => label),
    ['Tax', 'Total'],
    'no Discount row without a discount',
  );

  await type(field, '12.5');
  await addByClick(butter);
  await stepper(butter.name, 'Increase quantity');
  await addByClick(milk);
  for (const quantity of ['2', '3']) {
    await stepper(milk.name, 'Increase quantity');
    await settles(async () => (await cartLines())[2].quantity, quantity);
  }
  const lines = [
    [cheese, 1, 12.5],
    [butter, 2, 0],
    [milk, 3, 0],
  ];
  await settles(
    cartLines,
    lines.map(([p, quantity, discount]) => ({
      name: p.name,
      price: `${amount(p.sell_price)} each`,
      quantity: String(quantity),
      total: amount(quantity * p.sell_price - discount),
      discount: p.max_discount_percent > 0 ? { value: String(discount), max: amount(maxAt(quantity)) } : null,
    })),
  );
  assert.equal(await cartHeader(), 'Current sale 3 items');
  const totals = money.computeCartTotals(
    lines.map(([p, quantity, discount]) => ({ quantity, unitPrice: p.sell_price, discount, taxRate: p.tax_rate })),
  );
  assert.ok(totals.taxTotal > 0 && totals.discountTotal > 0);
  assert.deepEqual(await totalsRows(), [
    ['totals-row', 'Tax', amount(totals.taxTotal)],
    ['totals-row', 'Discount', `-${amount(totals.discountTotal)}`],
    ['totals-row total', 'Total', amount(totals.total)],
  ]);
  await picture('till-screen-cart');
});

test('the tender toggle: one tender pressed at a time; the customer picker only under Credit', async () => {
  const labels = ['Cash', 'M-Pesa', 'Credit'];
  assert.deepEqual(
    await tenders(),
    labels.map((l) => [l, String(l === 'Cash')]),
    'a sale starts as cash',
  );
  for (const chosen of ['M-Pesa', 'Credit', 'Cash', 'Credit']) {
    await click('.tender-toggle button', new RegExp(`^${chosen}$`));
    await settles(
      tenders,
      labels.map((l) => [l, String(l === chosen)]),
    );
    assert.equal(await pickerFace(), chosen === 'Credit' ? 'search' : null, chosen);
  }
  assert.equal(
    await session.attribute(await session.findElement('.customer-picker input'), 'placeholder'),
    'Search customer by name or phone...',
  );
});

test('customers: found by part of a name or digits of a phone; a choice survives a change of tender', async () => {
  const customers = await rows('customers');
  const input = '.customer-picker > input';
  const byDigits = customers.find((c) => c.name === 'Chebet Rono').phone.slice(-6);
  for (const text of ['ama', byDigits, 'KAMAU']) {
    await type(input, text);
    const expected = expectedCustomers(customers, CASHIER.tenantId, text);
    assert.ok(expected.length > 0, text);
    await settles(pickerResults, expected, 20000);
    if (text === 'ama') await picture('till-screen-credit');
    // However long the picker's list, the screen stays within the window: the cart's footer scrolls.
    assert.equal(
      await session.execute('return document.documentElement.scrollHeight <= window.innerHeight;'),
      true,
      `the screen fits the window with ${text}'s results`,
    );
  }
  // Selecting keeps the search, so "Change" comes back to it.
  await type(input, 'ama');
  const [first] = expectedCustomers(customers, CASHIER.tenantId, 'ama');
  await settles(pickerResults, expectedCustomers(customers, CASHIER.tenantId, 'ama'), 20000);
  await click('.customer-picker-results button', first);
  const chosen = customers.find((c) => first.startsWith(`${c.name} (`));
  await settles(selectedCustomer, `Customer: ${chosen.name} · ${chosen.phone}`);
  await click('.customer-picker-selected button', /^Change$/);
  await settles(pickerResults, expectedCustomers(customers, CASHIER.tenantId, 'ama'));
  assert.equal(await session.property(await session.findElement(input), 'value'), 'ama');
  await click('.customer-picker-results button', first);

  // Another tender hides the picker but keeps the sale's customer; the picker's search starts afresh.
  await click('.tender-toggle button', /^M-Pesa$/);
  await settles(pickerFace, null);
  await click('.tender-toggle button', /^Credit$/);
  await settles(selectedCustomer, `Customer: ${chosen.name} · ${chosen.phone}`);
  await click('.customer-picker-selected button', /^Change$/);
  await settles(pickerFace, 'search');
  assert.equal(await session.property(await session.findElement(input), 'value'), '');
});

test('adding a customer sends the normalised number with the JWT and selects it; a search finds it once synchronised', async () => {
  const token = JSON.parse(await stored(SAVED)).payloadToken;
  await type('.customer-picker > input', '  Test Customer ');
  await click('.customer-picker button', /^\+ Add "Test Customer" as a new customer$/);
  await type('.customer-picker-create input', ' +254 712-345-678 ');
  assert.equal(
    await session.attribute(await session.findElement('.customer-picker-create input'), 'placeholder'),
    'Phone e.g. 0712345678',
  );
  assert.equal(
    await session.text(await session.findElement('.customer-picker-create .pane-empty-state-hint')),
    'Requires an internet connection.',
  );
  // Held back a moment, so that the busy button is there to see.
  await backend.control.armFault({ server: 'api', method: 'POST', path: '/api/customers', kind: 'delay', ms: 1000 });
  const from = await lastSeq();
  const mark = await toastMark();
  await click('.customer-picker-create button', /^Add customer$/);
  const busy = await session.waitForText('.customer-picker-create button', /^Adding\.\.\.$/);
  assert.equal(await session.property(busy, 'disabled'), true);
  await settles(selectedCustomer, 'Customer: Test Customer · 0712345678', 20000);
  await expectToast(mark, 'Customer added', 'toast-success');

  const sent = (await apiRequests(from)).filter((e) => e.path.startsWith('/api/customers'));
  assert.equal(sent.length, 1, 'one press, one request');
  assert.equal(sent[0].method, 'POST');
  assert.equal(sent[0].body, '{"name":"Test Customer","phone":"0712345678"}');
  assert.deepEqual(header(sent[0], 'Authorization'), [`JWT ${token}`]);
  assert.deepEqual(header(sent[0], 'Content-Type'), ['application/json']);
  assert.equal(sent[0].status, 201);

  // The new customer reaches the local table by synchronisation; the picker searches only as the
  // text changes, so the search is typed again until the row has arrived.
  await click('.customer-picker-selected button', /^Change$/);
  assert.equal(
    await session.property(await session.findElement('.customer-picker > input'), 'value'),
    '',
    'emptied after the add',
  );
  const customers = await rows('customers');
  const expected = expectedCustomers(customers, CASHIER.tenantId, '712');
  assert.ok(expected.includes('Test Customer (0712345678)'));
  await eventually(async () => {
    await type('.customer-picker > input', '712');
    await sleep(500);
    return isDeepStrictEqual(await pickerResults(), expected);
  }, 30000);
  // The stored number begins with 0: the same digits after +254 find nobody.
  await type('.customer-picker > input', '+254712');
  await session.waitForText('.customer-picker button', /^\+ Add "\+254712" as a new customer$/, 20000);
  assert.deepEqual(await pickerResults(), []);
});

test("adding a customer refused: an invalid number sends nothing; the back end's refusal; no back end at all", async () => {
  await type('.customer-picker > input', 'Other Person');
  await click('.customer-picker button', /^\+ Add "Other Person" as a new customer$/);
  const phone = '.customer-picker-create input';
  const add = () => click('.customer-picker-create button', /^Add customer$/);

  const from = await lastSeq();
  // A first digit other than 7 or 1, a digit too few, and the prefix with the leading 0 kept.
  for (const typed of ['0812345678', '071234567', '254-0712345678']) {
    await type(phone, typed);
    const mark = await toastMark();
    await add();
    await expectToast(mark, 'Enter a valid Kenyan phone number, e.g. 0712345678.');
    assert.equal(await session.property(await session.findElement(phone), 'value'), typed, 'the form stays as it was');
  }
  assert.deepEqual(
    (await apiRequests(from)).filter((e) => e.path.startsWith('/api/customers')),
    [],
    'nothing sent',
  );

  // The same number again: the back end refuses it and its words are shown.
  await type(phone, '0712345678');
  let mark = await toastMark();
  const sentFrom = await lastSeq();
  await add();
  await expectToast(mark, 'Phone already exists');
  const refused = (await apiRequests(sentFrom)).filter((e) => e.path.startsWith('/api/customers'));
  assert.deepEqual(
    refused.map((e) => [e.status, e.body]),
    [[400, '{"name":"Other Person","phone":"0712345678"}']],
  );
  await session.waitForText('.customer-picker-create button', /^Add customer$/);
  assert.equal(await session.property(await session.findElement(phone), 'value'), '0712345678');

  // Without a back end the request itself fails; the toast carries the transport's own text, as the
  // page's HTTP client gets it for the same request.
  await type(phone, '0798765432');
  await backend.stop();
  try {
    const transport = await session.executeAsync(
      `const [url, done] = arguments;
       const shell = window.__QUORVEL_SHELL__;
       (async () => {
         const rid = await shell.invoke('plugin:http|fetch', { clientConfig: { method: 'POST', url, headers: [['Content-Type', 'application/json']],
           data: Array.from(new TextEncoder().encode('{}')) } });
         await shell.invoke('plugin:http|fetch_send', { rid });
         return null;
       })().then(done, (error) => done(error instanceof Error ? error.message : String(error)));`,
      `${endpoints.API_BASE_URL}/api/customers`,
    );
    assert.ok(typeof transport === 'string' && transport !== '', `a stopped back end cannot be reached: ${transport}`);
    mark = await toastMark();
    await add();
    // The transport's text says how long the attempt took ("after 0 ms"), which may differ by a
    // millisecond between two attempts.
    const untimed = (text) => text.replace(/\d+ ms\b/g, 'N ms');
    await settles(
      async () => (await toastsSince(mark)).slice(0, 1).map(({ text, variant }) => ({ text: untimed(text), variant })),
      [{ text: untimed(`Failed to add customer: ${transport}`), variant: 'toast-error' }],
    );
    await session.waitForText('.customer-picker-create button', /^Add customer$/);
  } finally {
    await backend.restart();
  }
  assert.equal(await pickerFace(), 'search', 'still no customer chosen');
});

test('the status pill reads Online; the terminal settings rename the till', async () => {
  await settles(async () => (await topBar()).pill, ['status-pill online', 'Online']);
  await session.click(await session.findElement('.till-utilitybar button[aria-label="Terminal settings"]'));
  // The panel slides in: its texts read once it shows.
  await session.waitForText('.drawer-overlay .drawer-panel[role=dialog] .drawer-header h2', /^Terminal settings$/);
  assert.equal(await session.text(await session.findElement('.drawer-panel .field .field-label')), 'Till name');
  assert.equal(
    await session.text(await session.findElement('.drawer-panel .field .pane-empty-state-hint')),
    'Shown on receipts and used to identify this machine in audit history.',
  );
  const name = '.drawer-panel .terminal-name-form input';
  const save = await session.findElement('.drawer-panel .terminal-name-form button');
  assert.equal(await session.property(await session.findElement(name), 'value'), TILL_NAME);
  await type(name, '   ');
  assert.equal(await session.property(save, 'disabled'), true, 'a blank name cannot be saved');
  await type(name, '  Back Counter ');
  assert.equal(await session.property(save, 'disabled'), false);
  await picture('till-screen-terminal-settings');
  const mark = await toastMark();
  await press(save);
  await expectToast(mark, 'Till name updated', 'toast-success');
  await settles(async () => (await topBar()).sub, `${CASHIER.name} · ${CASHIER.role} · Back Counter`);
  assert.equal(await stored('zentic-desk-terminal-name'), 'Back Counter');

  await session.click(await session.findElement('.drawer-panel .drawer-header button[aria-label="Close"]'));
  await settles(async () => (await session.findElements('.drawer-overlay')).length, 0);
  await session.click(await session.findElement('.till-utilitybar button[aria-label="Terminal settings"]'));
  await session.waitForElement('.drawer-panel .terminal-name-form input');
  assert.equal(
    await session.property(await session.findElement(name), 'value'),
    'Back Counter',
    "the drawer opens with the till's name",
  );
  await session.click(await session.findElement('.drawer-panel .drawer-header button[aria-label="Close"]'));
  await settles(async () => (await session.findElements('.drawer-overlay')).length, 0);
});

test('log out: the dialog asks first; cancel keeps the screen, confirm shows the sign-in screen', async () => {
  await click('.till-topbar-actions button', /^Log out$/);
  await session.waitForElement('.drawer-overlay.confirm-overlay .confirm-dialog[role=alertdialog]');
  assert.deepEqual(
    await session.execute(`const box = document.querySelector('.confirm-dialog');
      return [box.querySelector('h2').innerText, box.querySelector('p').innerText,
        ...[...box.querySelectorAll('.confirm-actions button')].map((b) => b.className + ': ' + b.innerText)];`),
    [
      'Log out?',
      "You'll need to log back in to keep selling on this terminal.",
      'btn btn-secondary: Cancel',
      'btn btn-danger: Log out',
    ],
  );
  await picture('till-screen-log-out');
  await click('.confirm-dialog .confirm-actions button', /^Cancel$/);
  await settles(async () => (await session.findElements('.confirm-dialog')).length, 0);
  assert.equal((await session.findElements('.till-shell')).length, 1);
  assert.equal((await cartLines()).length, 3, 'the sale is still there');

  await logOut();
  assert.equal(await session.text(await session.findElement('main h1')), 'Quorvel Till');
  assert.equal(await stored(SAVED), null);
});

test('a user without a fixed store, in a tenant of one store, is switched to it once', async () => {
  const stores = (await rows('stores')).filter((s) => s.tenant_id === KIOSK_OWNER.tenantId);
  assert.equal(stores.length, 1);
  const kiosk = Number(stores[0].id);
  // The till counts synchronisation as connected from the stream's head, before the first data has
  // arrived: held back here, so that the screen surely opens before the tenant's rows are on the
  // till, as it may on any first sign-in of a tenant.
  await backend.control.armFault({ server: 'sync', path: '/sync/stream', kind: 'late', ms: 3000 });
  const from = await lastSeq();
  const mark = await signIn(KIOSK_OWNER);
  try {
    const checks = async () =>
      (await apiRequests(from))
        .filter((e) => e.path.startsWith('/api/ostrel/token'))
        .map((e) => `${e.path} ${e.status}`);
    try {
      await settles(
        paneState,
        ['Ready to sell', 'Scan a barcode or start typing to add a product to the sale.'],
        30000,
      );
    } catch (error) {
      throw new Error(
        `${error.message}\ntoken requests since the sign-in: ${JSON.stringify(await checks())}; toasts: ${JSON.stringify(await toastsSince(mark))}; ` +
          `title: ${(await topBar()).title}; streams: ${JSON.stringify((await backend.control.streams()).map((s) => [s.store, s.linesSent]))}`,
      );
    }
    await settles(async () => (await topBar()).title, KIOSK_OWNER.tenant, 20000);
    assert.equal((await topBar()).sub, `${KIOSK_OWNER.name} · ${KIOSK_OWNER.role} · Back Counter`);
    // Long enough for a second switch to have started, had the screen tried one.
    await sleep(2000);
    // Each connect asks for a token twice, the page's check and then the sync client's own: the
    // store's id must be asked for as often as the sign-in's connect asked without one, no more.
    const seen = await checks();
    const unscoped = seen.filter((c) => c === '/api/ostrel/token 200').length;
    assert.ok(unscoped > 0, JSON.stringify(seen));
    assert.deepEqual(seen, [
      ...Array(unscoped).fill('/api/ostrel/token 200'),
      ...Array(unscoped).fill(`/api/ostrel/token?storeId=${kiosk} 200`),
    ]);
    assert.deepEqual(
      (await backend.control.streams()).map((s) => s.store),
      [kiosk],
      'one stream, for the kiosk',
    );
    assert.equal(JSON.parse(await stored(SAVED)).storeId, kiosk);
    // And the store is the kiosk's: its products show with their stock there.
    await search(await catalogue(KIOSK_OWNER.tenantId, kiosk), 'Sugar');
    await type(searchBox, '');
  } finally {
    await backend.control.clearFaults();
    await logOut();
  }
});

test('a user without a fixed store, in a tenant of two stores, is asked to select a branch', async () => {
  assert.equal((await rows('stores')).filter((s) => s.tenant_id === OWNER.tenantId).length, 2);
  const from = await lastSeq();
  await signIn(OWNER);
  assert.deepEqual(await paneState(), [
    'Select a branch to start selling',
    'Use the branch switcher at the top of the screen to pick a store.',
  ]);
  // Long enough for a switch to have started, had the screen tried one.
  await sleep(3000);
  assert.deepEqual(await paneState(), [
    'Select a branch to start selling',
    'Use the branch switcher at the top of the screen to pick a store.',
  ]);
  const checks = (await apiRequests(from)).filter((e) => e.path.startsWith('/api/ostrel/token')).map((e) => e.path);
  assert.ok(
    checks.length > 0 && checks.every((path) => path === '/api/ostrel/token'),
    `no store was chosen for the user: ${JSON.stringify(checks)}`,
  );
  // Without a store: no voids, no sale finder, and no figures.
  assert.deepEqual(
    await session.execute(
      "return [...document.querySelectorAll('.till-utilitybar .quick-actions button')].map((b) => b.innerText.trim() || b.getAttribute('aria-label'));",
    ),
    ['Held sales', 'Terminal settings'],
  );
  assert.deepEqual(
    (await topBar()).stats.map(([label, value]) => [label, value]),
    [
      ['Today', '0.00'],
      ['Unpaid credit', '0'],
    ],
  );
  await logOut();
});

test('the till screen in the dark scheme', async () => {
  await session.close().catch(() => {});
  session = null;
  await harness.close();
  harness = null;
  [harness, session] = await openTill('dark');
  await nameTill(TILL_NAME);
  await signIn(CASHIER);
  assert.equal(await session.execute("return matchMedia('(prefers-color-scheme: dark)').matches;"), true);
  const background = await session.execute(
    "return getComputedStyle(document.querySelector('.till-topbar')).backgroundColor;",
  );
  assert.notEqual(background, lightBackground, 'the dark scheme paints the screen otherwise');
  const products = await catalogue();
  await search(products, 'Cheese');
  await press((await session.findElements('.search-results-grid .product-card'))[0]);
  await settles(async () => (await cartLines()).length, 1);
  await search(products, 'Soda Cola');
  await click('.tender-toggle button', /^Credit$/);
  await settles(pickerFace, 'search');
  await settles(async () => (await topBar()).stats[0][1] !== '0.00', true, 40000);
  await picture('till-screen-dark');
});
