// The selling side of the till screen as the journeys drive it: the cart's actions, the tender, the
// customer of a credit sale, the shift panel, held sales and the printer's address, each pressed or
// read as a cashier would. Builds on tillPage's helpers for the same session.
//
//   const till = saleScreen(() => session, page);
//   await till.add('Salt 1kg');
//   await till.complete();
//   assert.deepEqual(await till.shift(), { form: 'close', status: 'Shift open (float 250.50)', message: null });
import { settles } from './till-page.mjs';
import { Keys } from './webdriver.mjs';

const SEARCH_BOX = '.till-search-pane .search-box input';
const PRINTER_HOST = 'zentic-desk-printer-host';
const PRINTER_PORT = 'zentic-desk-printer-port';

export function saleScreen(current, page) {
  const session = () => current();

  // The name and Enter in one stroke: Enter adds the first hit of the text in the box.
  async function add(name) {
    const quantity = async () => (await page.cartLines()).find((l) => l.name === name)?.quantity ?? '0';
    const before = Number(await quantity());
    await page.type(SEARCH_BOX, `${name}${Keys.Enter}`);
    await settles(quantity, String(before + 1), 20000);
  }

  const total = () =>
    session().execute(
      "return document.querySelector('.till-cart-footer .totals-row.total span:last-child').innerText;",
    );
  const tender = (label) => page.click('.tender-toggle button', new RegExp(`^${label}$`));
  const complete = () => page.click('.cart-actions button.btn-primary', /^Complete sale$/);
  const hold = () => page.click('.cart-actions button.btn-secondary', /^Hold sale$/);

  // The two actions of the cart pane: [label, disabled] each.
  const buttons = () =>
    session().execute(`const [complete, hold] = [...document.querySelectorAll('.till-cart-pane .cart-actions button')];
      return { complete: [complete.innerText, complete.disabled], hold: [hold.innerText, hold.disabled] };`);

  async function chooseCustomer(text, shown) {
    await page.type('.customer-picker > input', text);
    await page.click('.customer-picker-results button', shown);
    await session().waitForElement('.customer-picker-selected');
  }

  // What the shift panel shows: which face, its one text, and the message line under it.
  const shift = () =>
    session().execute(`const panel = document.querySelector('.till-utilitybar .shift-panel');
      if (!panel) return null;
      const message = panel.querySelector(':scope > .shift-message');
      const face = panel.classList.contains('shift-checking') ? { form: 'checking' }
        : panel.querySelector('.shift-lookup-failed') ? { form: 'failed', error: panel.querySelector('.shift-lookup-failed .shift-message').innerText }
        : panel.querySelector('.shift-close-form') ? { form: 'close', status: panel.querySelector('.shift-status').innerText }
        : { form: 'open', float: panel.querySelector('.shift-open-form input').value };
      return { ...face, message: message ? message.innerText : null };`);
  async function openShift(float) {
    await page.type('.shift-open-form input', float);
    await page.click('.shift-open-form button', /^Open shift$/);
  }
  async function closeShift(counted) {
    await page.type('.shift-close-form input', counted);
    await page.click('.shift-close-form button', /^Close shift$/);
  }

  // The queue's count in the status pill, or null while it shows none.
  const pending = () =>
    session().execute("return document.querySelector('.status-pill .sync-count')?.innerText ?? null;");

  // The Held sales action's badge (null without one), and the drawer's rows once it is open.
  const heldBadge = () =>
    session().execute("return document.querySelector('.quick-action-btn .badge-count')?.innerText ?? null;");
  async function openHeld() {
    await page.click('.quick-actions button', /^Held sales/);
    await session().waitForText('.drawer-panel .drawer-header h2', /^Held sales$/);
  }
  const heldRows = () =>
    session().execute(
      "return [...document.querySelectorAll('.drawer-panel .held-sales-list .held-sale-row')].map((row) => row.innerText.replace(/\\s+/g, ' ').trim());",
    );
  async function resumeRow(index) {
    const buttons = await session().findElements('.drawer-panel .held-sale-row button');
    await page.press(buttons[index]);
    await settles(async () => (await session().findElements('.drawer-overlay')).length, 0);
  }

  // Stores the printer's address under its two keys, as the printer settings will; null removes them.
  const usePrinter = (host, port) =>
    session().execute(
      `const [host, port, hostKey, portKey] = arguments;
      if (host === null) localStorage.removeItem(hostKey); else localStorage.setItem(hostKey, host);
      if (port === null) localStorage.removeItem(portKey); else localStorage.setItem(portKey, String(port));`,
      host,
      port,
      PRINTER_HOST,
      PRINTER_PORT,
    );

  return {
    add,
    total,
    tender,
    complete,
    hold,
    buttons,
    chooseCustomer,
    shift,
    openShift,
    closeShift,
    pending,
    heldBadge,
    openHeld,
    heldRows,
    resumeRow,
    usePrinter,
  };
}
