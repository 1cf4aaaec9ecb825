// The demo data: "Nyota Duka", a Kenyan shop with two branches, and "Kibanda cha Pendo", a one-branch
// kiosk. Everything is invented. The data carries the cases the till must meet: stock of exactly 2,
// of 2.5, none at all and below zero; a product without a price; over twenty products matching
// "soda"; sales on both sides of local midnight; a sale line of a product the till never received;
// an inactive cashier, a cashier without a PIN, and one user whose branch comes as a bare id.
//
// The demo credentials are plain here and in the README because they are demo data; the back end
// never prints them.
import { fullRow } from "../schema.mjs";
import { customerRow } from "../store/customers.mjs";
import { recordOrder, recordStockMovement } from "../store/uploads.mjs";
import { settleOrder, voidOrder } from "../store/orders.mjs";
import { ean13, randomSource, round2, seededHash, shopCalendar } from "./generate.mjs";

const KILELE = "Nyota Duka Kilele";
const MTO = "Nyota Duka Mto";
const SOKO = "Kibanda cha Pendo Soko";

export const DEMO_ACCOUNTS = [
  {
    key: "owner",
    name: "Achieng Mwakio",
    role: "owner",
    tenant: "Nyota Duka",
    branch: null,
    phone: "0711000100",
    pin: "2580",
    email: "achieng@nyota-duka.test",
    password: "nyota-owner",
  },
  {
    key: "kileleManager",
    name: "Baraka Otieno",
    role: "manager",
    tenant: "Nyota Duka",
    branch: KILELE,
    phone: "0711000201",
    pin: "1357",
    email: "baraka@nyota-duka.test",
    password: "kilele-manager",
  },
  {
    key: "kileleCashier",
    name: "Zawadi Njoroge",
    role: "cashier",
    tenant: "Nyota Duka",
    branch: KILELE,
    phone: "0711000202",
    pin: "1111",
    email: "zawadi@nyota-duka.test",
    password: "kilele-cashier-1",
  },
  {
    key: "bareStoreCashier",
    name: "Kiprono Lagat",
    role: "cashier",
    tenant: "Nyota Duka",
    branch: KILELE,
    phone: "0711000203",
    pin: "2222",
    email: "kiprono@nyota-duka.test",
    password: "kilele-cashier-2",
    storeAsId: true,
    note: "sign-in record names the branch by its bare id",
  },
  {
    key: "inactiveCashier",
    name: "Omondi Wafula",
    role: "cashier",
    tenant: "Nyota Duka",
    branch: KILELE,
    phone: "0711000204",
    pin: "3333",
    email: "omondi@nyota-duka.test",
    password: "kilele-cashier-3",
    status: "inactive",
    note: "inactive: every sign-in refused",
  },
  {
    key: "mtoManager",
    name: "Halima Wekesa",
    role: "manager",
    tenant: "Nyota Duka",
    branch: MTO,
    phone: "0711000301",
    pin: "2468",
    email: "halima@nyota-duka.test",
    password: "mto-manager",
  },
  {
    key: "mtoCashier",
    name: "Juma Chege",
    role: "cashier",
    tenant: "Nyota Duka",
    branch: MTO,
    phone: "0711000302",
    pin: "4444",
    email: "juma@nyota-duka.test",
    password: "mto-cashier-1",
  },
  {
    key: "mtoCashier2",
    name: "Nafula Barasa",
    role: "cashier",
    tenant: "Nyota Duka",
    branch: MTO,
    phone: "0711000303",
    pin: "5555",
    email: "nafula@nyota-duka.test",
    password: "mto-cashier-2",
  },
  {
    key: "noPinCashier",
    name: "Imani Kerubo",
    role: "cashier",
    tenant: "Nyota Duka",
    branch: MTO,
    phone: "0711000304",
    pin: null,
    email: "imani@nyota-duka.test",
    password: "mto-cashier-3",
    note: "no PIN: e-mail sign-in only",
  },
  {
    key: "kioskOwner",
    name: "Pendo Mutua",
    role: "owner",
    tenant: "Kibanda cha Pendo",
    branch: null,
    phone: "0722000100",
    pin: "9090",
    email: "pendo@kibanda-pendo.test",
    password: "pendo-owner",
  },
  {
    key: "kioskManager",
    name: "Salim Abdi",
    role: "manager",
    tenant: "Kibanda cha Pendo",
    branch: SOKO,
    phone: "0722000101",
    pin: "8080",
    email: "salim@kibanda-pendo.test",
    password: "soko-manager",
  },
  {
    key: "kioskCashier",
    name: "Neema Auma",
    role: "cashier",
    tenant: "Kibanda cha Pendo",
    branch: SOKO,
    phone: "0722000102",
    pin: "7070",
    email: "neema@kibanda-pendo.test",
    password: "soko-cashier",
  },
];

// Products whose stock at the Kilele branch is a case of its own; they are never sold in the seed.
export const DEMO_STOCK_CASES = {
  "Thermos Flask 1L": 2,
  "Sugar Loose (kg)": 2.5,
  "Umbrella Large": null, // no stock movement at any branch
  "Charcoal Bag 4kg": -3,
};
export const DEMO_UNPRICED = "Sukuma Wiki (priced at the till)";
export const DEMO_TERMINALS = {
  [KILELE]: { terminal: "till-0a0a0001", terminalName: "Kilele Till 1" },
  [MTO]: { terminal: "till-0b0b0001", terminalName: "Mto Till 1" },
};
// A product id that the sales name but the catalogue never had (a product deleted since).
const UNKNOWN_PRODUCT = 90001;

// [category, VAT in per cent, [[name, sell price, VAT if not the category's], ...]]; the rows hold the rate
// as the till reads it, a fraction of the net amount (0.16).
const soda = ["Cola", "Orange", "Lemon", "Pineapple", "Ginger", "Passion", "Blackcurrant", "Tonic"].flatMap((flavour) =>
  [
    ["300ml", 50],
    ["500ml", 70],
    ["1.25L", 120],
    ["2L", 180],
  ].map(([size, price]) => [`Soda ${flavour} ${size}`, price]),
);
const CATALOGUE = [
  [
    "Flour & Grains",
    0,
    [
      ["Unga wa Mahindi 1kg", 75],
      ["Unga wa Mahindi 2kg", 145],
      ["Unga wa Ngano 1kg", 95],
      ["Unga wa Ngano 2kg", 180],
      ["Unga wa Atta 2kg", 210],
      ["Wimbi Flour 1kg", 160],
      ["Mtama Flour 1kg", 150],
      ["Rice Pishori 1kg", 220, 16],
      ["Rice Pishori 2kg", 430, 16],
      ["Rice Basmati 1kg", 260, 16],
      ["Rice Long Grain 2kg", 300, 16],
      ["Green Grams 1kg", 210, 16],
      ["Beans Rosecoco 1kg", 190, 16],
      ["Beans Nyayo 1kg", 180, 16],
      ["Lentils 500g", 140, 16],
    ],
  ],
  [
    "Dairy",
    0,
    [
      ["Maziwa Fresh 500ml", 65],
      ["Maziwa Fresh 1L", 120],
      ["Maziwa Lala 500ml", 70],
      ["Maziwa Lala 1L", 130],
      ["UHT Milk 500ml", 70],
      ["UHT Milk 1L", 135],
      ["Yoghurt Strawberry 500ml", 150, 16],
      ["Yoghurt Vanilla 500ml", 150, 16],
      ["Butter 250g", 320, 16],
      ["Cheese Cheddar 200g", 480, 16],
      ["Ghee 500g", 560, 16],
    ],
  ],
  [
    "Bakery",
    0,
    [
      ["White Bread 400g", 65],
      ["White Bread 800g", 120],
      ["Brown Bread 400g", 70],
      ["Brown Bread 800g", 130],
      ["Mandazi 6 pack", 100, 16],
      ["Queen Cakes 6 pack", 120, 16],
      ["Chapati 5 pack", 150, 16],
    ],
  ],
  [
    "Beverages",
    16,
    [
      ...soda,
      ["Juice Mango 1L", 220],
      ["Juice Orange 1L", 220],
      ["Juice Apple 1L", 240],
      ["Mineral Water 500ml", 40],
      ["Mineral Water 1L", 70],
      ["Mineral Water 5L", 250],
      ["Mineral Water 10L", 450],
      ["Chai Leaves 250g", 150],
      ["Chai Leaves 500g", 280],
      ["Instant Coffee 100g", 420],
      ["Drinking Chocolate 200g", 390],
    ],
  ],
  [
    "Cooking",
    16,
    [
      ["Cooking Oil 1L", 330],
      ["Cooking Oil 2L", 640],
      ["Cooking Oil 5L", 1550],
      ["Cooking Fat 500g", 230],
      ["Cooking Fat 1kg", 440],
      ["Sugar 1kg", 200],
      ["Sugar 2kg", 390],
      ["Sugar Loose (kg)", 190],
      ["Salt 1kg", 40],
      ["Tomato Paste 70g", 40],
      ["Mchuzi Mix 200g", 120],
      ["Pilau Masala 50g", 60],
      ["Curry Powder 50g", 70],
      ["Black Pepper 50g", 120],
      ["Baking Powder 100g", 90],
      ["Yeast 10g", 30],
    ],
  ],
  [
    "Household",
    16,
    [
      ["Bar Soap 800g", 190],
      ["Washing Powder 500g", 160],
      ["Washing Powder 1kg", 300],
      ["Dish Liquid 500ml", 180],
      ["Toilet Paper 4 pack", 220],
      ["Toilet Paper 10 pack", 520],
      ["Bleach 750ml", 170],
      ["Floor Cleaner 1L", 280],
      ["Matchbox 10 pack", 50],
      ["Candles 6 pack", 120],
      ["Kerosene 1L", 180],
      ["Charcoal Bag 4kg", 250],
      ["Umbrella Large", 650],
      ["Thermos Flask 1L", 1200],
      ["Mosquito Coil 10 pack", 120],
      ["Insecticide Spray 300ml", 450],
      ["Broom Soft", 250],
      ["Bucket 10L", 300],
      ["Jerrycan 20L", 550],
      ["Scouring Pads 3 pack", 60],
      ["Clothes Pegs 24 pack", 100],
    ],
  ],
  [
    "Personal Care",
    16,
    [
      ["Toothpaste 50g", 90],
      ["Toothpaste 100g", 150],
      ["Toothbrush Medium", 80],
      ["Body Lotion 400ml", 420],
      ["Petroleum Jelly 250g", 200],
      ["Shampoo 400ml", 380],
      ["Sanitary Pads 10 pack", 130],
      ["Baby Diapers Medium 30 pack", 1350],
      ["Baby Wipes 80 pack", 320],
      ["Razor Blades 5 pack", 100],
      ["Deodorant Roll-on 50ml", 260],
    ],
  ],
  [
    "Snacks",
    16,
    [
      ["Crisps Salted 50g", 60],
      ["Crisps Chilli 50g", 60],
      ["Biscuits Glucose 200g", 70],
      ["Biscuits Cream 150g", 80],
      ["Peanuts Roasted 100g", 60],
      ["Popcorn 50g", 40],
      ["Chewing Gum", 20],
      ["Mint Sweets", 50],
      ["Chocolate Bar 50g", 120],
      ["Crackers 100g", 90],
    ],
  ],
  [
    "Fresh Produce",
    0,
    [
      [DEMO_UNPRICED, null],
      ["Tomatoes 1kg", 120],
      ["Onions 1kg", 130],
      ["Potatoes 2kg", 220],
      ["Bananas Bunch", 150],
      ["Avocado", 30],
      ["Cabbage", 80],
      ["Eggs Tray 30", 540],
      ["Eggs 6 pack", 120],
      ["Carrots 1kg", 100],
    ],
  ],
  [
    "Butchery",
    16,
    [
      ["Beef 1kg", 700],
      ["Chicken Whole 1.2kg", 850],
      ["Sausages 500g", 380],
      ["Tilapia Fish", 450],
      ["Omena 500g", 200],
    ],
  ],
  [
    "Stationery",
    16,
    [
      ["Exercise Book 96 pages", 50],
      ["Pen Blue", 20],
      ["Pencil HB", 15],
    ],
  ],
];
const BUNDLES = [
  ["Breakfast Bundle", 350],
  ["Soda 6-pack Bundle 500ml", 400],
  ["School Snack Bundle", 250],
  ["Cleaning Bundle", 900],
];
const KIOSK_CATALOGUE = [
  ["Unga wa Mahindi 2kg", 150, 0],
  ["Sugar 1kg", 205, 16],
  ["Cooking Oil 1L", 340, 16],
  ["Soda Cola 500ml", 70, 16],
  ["White Bread 400g", 65, 0],
  ["Maziwa Fresh 500ml", 65, 0],
  ["Bar Soap 800g", 195, 16],
  ["Matchbox", 5, 16],
  ["Candle", 20, 16],
  ["Salt 1kg", 40, 16],
  ["Chai Leaves 100g", 70, 16],
  ["Egg", 18, 0],
];

const CUSTOMERS = [
  "Wambui Kariuki",
  "Otieno Ouma",
  "mama Njeri",
  "Fatuma Hassan",
  "Kamau Ndungu",
  "Chebet Rono",
  "baba Kevo",
  "Mutiso Musyoka",
  "Akinyi Odhiambo",
  "Wafula Simiyu",
  "mama Mboga Grace",
  "Njoki Wairimu",
  "Kiplagat Tanui",
  "Moraa Nyaboke",
  "Hassan Omari",
  "Wanjiku Gathoni",
  "mzee Mwangi",
  "Atieno Adhiambo",
  "Koech Cheruiyot",
  "Nduku Mwikali",
  "Ochieng Okoth",
  "Jepkosgei Sang",
  "mama Pili",
  "Karanja Muchiri",
  "Nyambura Wangui",
  "Said Bakari",
  "Makena Kawira",
  "Lokiru Ekai",
  "Awino Anyango",
  "Mueni Katunge",
];

// Tenants, branches and users; the large seed starts from these too. Gives the ids by name and key.
export function seedPeople(state, calendar) {
  const rand = randomSource(0x5eed0001);
  const at = calendar.at(-60, 9).toISOString();
  const stamps = { updated_at: at, created_at: at };
  const tenants = {};
  const stores = {};
  const users = {};
  const addTenant = (name, header, footer) => {
    const id = state.nextId("tenants");
    state.putRow(
      "tenants",
      id,
      fullRow("tenants", { name, receipt_header: header, receipt_footer: footer, ...stamps }),
    );
    tenants[name] = id;
  };
  const addStore = (tenant, name, address) => {
    const id = state.nextId("stores");
    state.putRow(
      "stores",
      id,
      fullRow("stores", { tenant_id: tenants[tenant], name, address, timezone: "Africa/Nairobi", ...stamps }),
    );
    stores[name] = id;
  };
  addTenant(
    "Nyota Duka",
    "NYOTA DUKA LTD\nKRA PIN P051000001Z\nTel 0711 000 100",
    "Asante kwa kununua! Karibu tena.\nGoods once sold are not returnable.",
  );
  addStore("Nyota Duka", KILELE, "Kilele Road, Nairobi");
  addStore("Nyota Duka", MTO, "Mto Junction, Thika");
  addTenant("Kibanda cha Pendo", "KIBANDA CHA PENDO\nSoko Lane", "Asante!");
  addStore("Kibanda cha Pendo", SOKO, "Soko Lane, Kisumu");
  for (const account of DEMO_ACCOUNTS) {
    const id = state.nextId("users");
    const pinSalt = rand.hex(32);
    const passwordSalt = rand.hex(32);
    state.putRow(
      "users",
      id,
      fullRow("users", {
        tenant_id: tenants[account.tenant],
        store_id: account.branch ? stores[account.branch] : null,
        role: account.role,
        pin_hash: account.pin === null ? null : seededHash(account.pin, pinSalt),
        email: account.email,
        phone: account.phone,
        name: account.name,
        status: account.status ?? "active",
        ...stamps,
      }),
    );
    state.accounts[id] = {
      passwordHash: seededHash(account.password, passwordSalt),
      ...(account.storeAsId ? { storeAsId: true } : {}),
    };
    users[account.key] = id;
  }
  return { tenants, stores, users };
}

export function addProduct(state, tenantId, skuPrefix, fields, at) {
  const id = state.nextId("products");
  const sku = `${skuPrefix}-${String(id).padStart(5, "0")}`;
  state.putRow(
    "products",
    id,
    fullRow("products", {
      tenant_id: tenantId,
      sku,
      barcode: ean13(`616${String(id).padStart(9, "0")}`),
      ...fields,
      updated_at: at,
      created_at: at,
    }),
  );
  return id;
}

function seedCatalogue(state, rand, { tenants, stores }, calendar) {
  const at = calendar.at(-45, 8).toISOString();
  const tenant = tenants["Nyota Duka"];
  const products = [];
  const discounts = [10, 0, null];
  for (const [category, categoryTax, items] of CATALOGUE) {
    for (const [name, price, tax] of items) {
      const maxDiscount = discounts[products.length % 3];
      const rate = (tax ?? categoryTax) / 100;
      const id = addProduct(
        state,
        tenant,
        "ND",
        {
          name,
          category,
          sell_price: price,
          cost_price: price === null ? null : round2(price * 0.78),
          tax_rate: rate,
          max_discount_percent: maxDiscount,
          is_bundle: 0,
        },
        at,
      );
      products.push({ id, name, price, tax: rate, maxDiscount });
    }
  }
  for (const [name, price] of BUNDLES) {
    const id = addProduct(
      state,
      tenant,
      "ND",
      {
        name,
        category: "Bundles",
        sell_price: price,
        cost_price: round2(price * 0.8),
        tax_rate: 0.16,
        max_discount_percent: 0,
        is_bundle: 1,
      },
      at,
    );
    products.push({ id, name, price, tax: 0.16, maxDiscount: 0 });
  }
  // Branch prices at Mto: a little dearer for some, and a few things it does not stock.
  const overrides = new Map();
  for (const product of products) {
    if (product.price === null || product.name in DEMO_STOCK_CASES || rand() >= 0.12) continue;
    const available = rand() < 0.85 ? 1 : 0;
    const price = Math.round(product.price * 1.05);
    const id = state.nextId("store_product_overrides");
    state.putRow(
      "store_product_overrides",
      id,
      fullRow("store_product_overrides", {
        tenant_id: tenant,
        store_id: stores[MTO],
        product_id: product.id,
        price_override: price,
        is_available: available,
        updated_at: at,
        created_at: at,
      }),
    );
    overrides.set(product.id, { price, available });
  }
  for (const [name, price, tax] of KIOSK_CATALOGUE) {
    const id = addProduct(
      state,
      tenants["Kibanda cha Pendo"],
      "KP",
      {
        name,
        category: "General",
        sell_price: price,
        cost_price: round2(price * 0.8),
        tax_rate: tax / 100,
        max_discount_percent: null,
        is_bundle: 0,
      },
      at,
    );
    receive(
      state,
      { tenant: tenants["Kibanda cha Pendo"], store: stores[SOKO], product: id, quantity: 24 },
      calendar.at(-15, 7),
    );
  }
  return { products, overrides };
}

export function receive(state, { tenant, store, product, quantity, reason = "receive" }, at) {
  recordStockMovement(
    state,
    `seed:${reason}:${store}:${product}`,
    {
      tenant,
      store,
      product,
      variant: null,
      quantityDelta: quantity,
      reason,
      relatedOrder: null,
      sourceTerminal: null,
      clientTimestamp: null,
    },
    at,
  );
}

function seedStock(state, rand, { tenants, stores }, { products, overrides }, calendar) {
  const tenant = tenants["Nyota Duka"];
  const at = calendar.at(-15, 7);
  for (const product of products) {
    const special = DEMO_STOCK_CASES[product.name];
    if (special === null) continue;
    if (special !== undefined) {
      if (special >= 0) receive(state, { tenant, store: stores[KILELE], product: product.id, quantity: special }, at);
      else {
        receive(state, { tenant, store: stores[KILELE], product: product.id, quantity: 5 }, at);
        receive(
          state,
          { tenant, store: stores[KILELE], product: product.id, quantity: special - 5, reason: "adjust" },
          calendar.at(-3, 18),
        );
      }
      continue;
    }
    receive(state, { tenant, store: stores[KILELE], product: product.id, quantity: rand.int(40, 200) }, at);
    if (overrides.get(product.id)?.available !== 0)
      receive(state, { tenant, store: stores[MTO], product: product.id, quantity: rand.int(20, 120) }, at);
  }
}

// One sale as the till's connector uploads it.
function makeSale(rand, shop, { cashier, tender, customer = null }) {
  const lines = [];
  const count = rand.int(1, 4);
  const used = new Set();
  for (let i = 0; i < count; i++) {
    const product = rand.pick(shop.sellable);
    if (used.has(product.id)) continue;
    used.add(product.id);
    const unitPrice = shop.priceOf(product);
    const quantity = rand.int(1, 3);
    const discount = product.maxDiscount === 10 && rand() < 0.15 ? round2(unitPrice * quantity * 0.05) : 0;
    lines.push({ product, quantity, unitPrice, discount });
  }
  let total = 0;
  let tax = 0;
  let discountTotal = 0;
  for (const line of lines) {
    const amount = line.quantity * line.unitPrice - line.discount;
    total += amount;
    tax += (amount * line.product.tax) / (1 + line.product.tax);
    discountTotal += line.discount;
  }
  return {
    cashier,
    createdOffline: false,
    customer,
    discountTotal: round2(discountTotal),
    id: rand.uuid(),
    lineItems: lines.map((l) => ({
      discount: l.discount,
      product: l.product.id,
      quantity: l.quantity,
      unitPrice: l.unitPrice,
      variant: null,
    })),
    paymentStatus: tender === "credit" ? "pending" : "paid",
    status: "completed",
    store: shop.store,
    taxTotal: round2(tax),
    tenant: shop.tenant,
    tenderType: tender,
    ...shop.till,
    total: round2(total),
  };
}

function seedSales(state, rand, ids, catalogue, calendar) {
  const tenant = ids.tenants["Nyota Duka"];
  const customers = [...state.table("customers")]
    .filter(([, row]) => row.tenant_id === tenant)
    .map(([id]) => Number(id));
  const sellable = catalogue.products.filter((p) => p.price !== null && !(p.name in DEMO_STOCK_CASES));
  const shops = [
    { branch: KILELE, cashiers: ["kileleCashier", "bareStoreCashier", "kileleManager"], priceOf: (p) => p.price },
    {
      branch: MTO,
      cashiers: ["mtoCashier", "mtoCashier2", "mtoManager"],
      priceOf: (p) => catalogue.overrides.get(p.id)?.price ?? p.price,
      sellable: sellable.filter((p) => catalogue.overrides.get(p.id)?.available !== 0),
    },
  ].map((shop) => ({
    ...shop,
    tenant,
    store: ids.stores[shop.branch],
    till: DEMO_TERMINALS[shop.branch],
    sellable: shop.sellable ?? sellable,
  }));
  const tenderOf = () => {
    const r = rand();
    return r < 0.5 ? "cash" : r < 0.8 ? "mpesa" : "credit";
  };
  const sale = (shop, tender, cashierKey) =>
    makeSale(rand, shop, {
      cashier: ids.users[cashierKey],
      tender,
      customer: tender === "credit" || rand() < 0.2 ? rand.pick(customers) : null,
    });
  let voided = false;
  let unknownLine = false;
  for (let day = -14; day <= -1; day++) {
    for (const shop of shops) {
      const times = Array.from({ length: rand.int(5, 7) }, () => [
        rand.int(8, 20),
        rand.int(0, 59),
        rand.int(0, 59),
      ]).sort((a, b) => a[0] - b[0] || a[1] - b[1]);
      for (const [hh, mm, ss] of times) {
        const order = sale(shop, tenderOf(), rand.pick(shop.cashiers));
        if (!unknownLine && shop.branch === KILELE && day === -5) {
          order.lineItems.push({ discount: 0, product: UNKNOWN_PRODUCT, quantity: 1, unitPrice: 150, variant: null });
          order.total = round2(order.total + 150);
          order.taxTotal = round2(order.taxTotal + (150 * 16) / 116);
          unknownLine = true;
        }
        const createdAt = calendar.at(day, hh, mm, ss);
        const offline = rand() < 0.08;
        order.createdOffline = offline;
        recordOrder(state, order, {
          createdAt,
          syncedAt: offline ? new Date(createdAt.getTime() + 25 * 60_000) : createdAt,
        });
        if (order.tenderType === "credit" && rand() < 0.5)
          settleOrder(state, order.id, new Date(createdAt.getTime() + 3 * 3600_000));
        if (!voided && shop.branch === KILELE && day === -3 && order.tenderType !== "credit") {
          voidOrder(state, order.id, new Date(createdAt.getTime() + 10 * 60_000));
          voided = true;
        }
      }
    }
  }

  // Today at Kilele: a shift open since local midnight, a cash sale 1 ms before midnight (outside
  // the shift) and one at midnight exactly (inside it), then the day's sales so far.
  const [kilele, mto] = shops;
  const shiftCashier = ids.users.kileleCashier;
  const cash = (shop, at, cashierKey) => {
    const order = sale(shop, "cash", cashierKey);
    recordOrder(state, order, { createdAt: at });
  };
  cash(kilele, calendar.at(0, 0, 0, 0, -1), "kileleCashier");
  cash(kilele, calendar.midnight, "kileleCashier");
  const shiftId = String(state.nextId("shifts"));
  state.shifts[shiftId] = {
    id: shiftId,
    tenant,
    store: kilele.store,
    terminal: kilele.till.terminal,
    cashier: shiftCashier,
    openingFloat: 5000,
    status: "open",
    openedAt: calendar.midnight.toISOString(),
  };
  const later = [
    [kilele, 8, 5, "kileleCashier"],
    [kilele, 9, 20, "kileleCashier"],
    [mto, 9, 45, "mtoCashier"],
    [kilele, 11, 45, "kileleCashier"],
    [mto, 12, 10, "mtoCashier2"],
    [kilele, 14, 30, "kileleCashier"],
    [mto, 15, 55, "mtoCashier"],
    [kilele, 18, 40, "kileleCashier"],
  ];
  for (const [shop, hh, mm, cashierKey] of later) {
    const order = sale(shop, tenderOf(), cashierKey);
    const at = calendar.at(0, hh, mm);
    // Drawn whatever the hour, so the rows before stay the same all day; kept only once it is past.
    if (at <= calendar.now) recordOrder(state, order, { createdAt: at });
  }
}

// options.now: the moment the seed takes as now (tests); by default the real one.
export function seedDemo(state, options = {}) {
  const calendar = shopCalendar(options.now ?? new Date());
  const ids = seedPeople(state, calendar);
  const rand = randomSource(0x5eed0002);
  const catalogue = seedCatalogue(state, rand, ids, calendar);
  const at = calendar.at(-30, 10).toISOString();
  CUSTOMERS.forEach((name, i) => {
    const phone = `07${String(33100001 + i * 37).padStart(8, "0")}`;
    state.putRow(
      "customers",
      state.nextId("customers"),
      customerRow(ids.tenants["Nyota Duka"], name, phone, at, rand.int(0, 40) * 5),
    );
  });
  seedStock(state, rand, ids, catalogue, calendar);
  seedSales(state, rand, ids, catalogue, calendar);
}
