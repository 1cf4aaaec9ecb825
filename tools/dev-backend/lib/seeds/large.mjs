// A large catalogue for the till's search and sync under load: the demo's tenants, branches and
// users, and `products` generated products for Nyota Duka (default 100000), about a third of them
// stocked at Kilele and a fifth at Mto. Names, barcodes and prices are drawn from a fixed source, so
// the same size gives the same catalogue.
import { addProduct, receive, seedPeople } from "./demo.mjs";
import { randomSource, round2, shopCalendar } from "./generate.mjs";

const KINDS = [
  "Soda",
  "Juice",
  "Biscuits",
  "Crisps",
  "Soap",
  "Lotion",
  "Rice",
  "Flour",
  "Tea",
  "Coffee",
  "Sugar",
  "Salt",
  "Spice",
  "Sauce",
  "Noodles",
  "Pasta",
  "Cereal",
  "Jam",
  "Margarine",
  "Detergent",
  "Shampoo",
  "Toothpaste",
  "Candles",
  "Batteries",
];
const QUALITIES = [
  "Classic",
  "Premium",
  "Family",
  "Lite",
  "Gold",
  "Fresh",
  "Original",
  "Extra",
  "Mini",
  "Value",
  "Royal",
  "Tropical",
];
const SIZES = [
  "50g",
  "100g",
  "200g",
  "250g",
  "500g",
  "1kg",
  "2kg",
  "250ml",
  "500ml",
  "1L",
  "2L",
  "5L",
  "6 pack",
  "12 pack",
];
const DISCOUNTS = [10, 0, null];

export function seedLarge(state, options = {}) {
  const count = options.products ?? 100_000;
  if (!Number.isSafeInteger(count) || count < 0) throw new Error("--products must be a whole number of at least 0");
  const calendar = shopCalendar(options.now ?? new Date());
  const { tenants, stores } = seedPeople(state, calendar);
  const tenant = tenants["Nyota Duka"];
  const kilele = stores["Nyota Duka Kilele"];
  const mto = stores["Nyota Duka Mto"];
  const rand = randomSource(0x5eed0003);
  const at = calendar.at(-45, 8).toISOString();
  const stockedAt = calendar.at(-15, 7);
  for (let i = 0; i < count; i++) {
    const kind = rand.pick(KINDS);
    const price = rand.int(2, 400) * 5;
    const tax = kind === "Flour" ? 0 : 0.16;
    const id = addProduct(
      state,
      tenant,
      "LG",
      {
        name: `${kind} ${rand.pick(QUALITIES)} ${rand.pick(SIZES)} ${i + 1}`,
        category: kind,
        sell_price: price,
        cost_price: round2(price * (0.6 + rand() * 0.3)),
        tax_rate: tax,
        max_discount_percent: DISCOUNTS[i % 3],
        is_bundle: 0,
      },
      at,
    );
    const stock = rand();
    if (stock < 0.33) receive(state, { tenant, store: kilele, product: id, quantity: rand.int(1, 300) }, stockedAt);
    if (stock < 0.2) receive(state, { tenant, store: mto, product: id, quantity: rand.int(1, 300) }, stockedAt);
  }
}
