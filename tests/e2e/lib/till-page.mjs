// The till's screens as the journeys drive them: opening the real window of a development build,
// typing and pressing as a cashier would, the toasts a step caused, signing in, and one-look reads
// of the till screen. Every helper works on the session that `current()` gives, so that a journey
// which restarts the program keeps its helpers.
//
//   let session;
//   const page = tillPage(() => session);
//   [harness, session] = await openTill();
//   await page.nameTill('Front Counter');
//   const mark = await page.signIn(CASHIER);
//   await page.expectToast(mark, 'Sale completed - Cash 315.00', 'toast-success');
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import { isDeepStrictEqual } from 'node:util';
import { eventually, openHarness, saveScreenshot } from './harness.mjs';
import { childOf } from './processes.mjs';
import { Keys } from './webdriver.mjs';
import { connectX11 } from './x11.mjs';

export const START_PAGE = 'quorvel://localhost/index.html';
// The demo store's midnight is Nairobi's; the till must count the day by the same clock.
export const TIME_ZONE = 'Africa/Nairobi';
export const SAVED_SIGN_IN = 'zentic-desk-offline-session';

// A display, the driver and the program in its window, on the start page; `env` adds to the
// program's environment.
export async function openTill(colorScheme, env = {}) {
  const harness = await openHarness({
    binary: process.env.QUORVEL_TILL_BINARY,
    colorScheme,
    env: { TZ: TIME_ZONE, ...env },
  });
  return [harness, await startProgram(harness)];
}

// Ends what a journey opened, whichever parts it got to: the window's session (whose end fails once
// the program has gone), the harness with its display and driver, and the back end.
export async function closeTill({ session, harness, backend }) {
  if (session) await session.close().catch(() => {});
  if (harness) await harness.close();
  if (backend) await backend.close();
}

// The program again on the same data folder, as after a restart of the machine's till.
export async function startProgram(harness) {
  const session = await harness.session();
  await session.setTimeouts({ pageLoad: 20000, script: 20000 });
  await session.navigate(START_PAGE);
  return session;
}

// The display's own mouse and keyboard on the till's window: the driver's keys go to the element it
// names, focusing it first, where a barcode scanner's (a keyboard) go wherever the focus is; and the
// focus after a press is what the webview makes of a press of the mouse. `end()` when done.
//
//   const input = await displayInput(harness, session);
//   await input.press(card);
//   await input.type('6161234567890\n');
export async function displayInput(harness, session) {
  const x = await connectX11(harness.display);
  try {
    const window = await eventually(() => x.windowOfProcess(childOf(harness.driver.pid, 'quorvel-till')), 20000);
    return {
      // At the middle of the element, scrolled into view and standing still.
      async press(element) {
        await session.scrollIntoView(element);
        const { x: left, y: top, width, height } = await session.standingStill(element);
        await x.click(window, [left + width / 2, top + height / 2]);
      },
      // Printable ASCII, a newline as Enter.
      type: (text) => x.type(text),
      end: () => x.end(),
    };
  } catch (error) {
    x.end();
    throw error;
  }
}

// Waits until `probe()` gives `expected`; if it never does, fails showing the last value seen.
export async function settles(probe, expected, limit = 10000) {
  let seen;
  try {
    await eventually(async () => {
      seen = await probe();
      return isDeepStrictEqual(seen, expected);
    }, limit);
  } catch (error) {
    if (error.message !== 'condition not reached in time') throw error;
    assert.deepEqual(seen, expected);
  }
}

// The page's own arithmetic, so that totals are held to exactly what lib/money gives for the lines a
// journey put in the cart. Transpiled with the front end's TypeScript: money.ts imports types only,
// which the transpiler drops.
export async function loadMoney() {
  const require = createRequire(new URL('../../../frontend/package.json', import.meta.url));
  const ts = require('typescript');
  const source = fs.readFileSync(new URL('../../../frontend/src/lib/money.ts', import.meta.url), 'utf8');
  const { outputText } = ts.transpileModule(source, {
    compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 },
  });
  return import(`data:text/javascript;base64,${Buffer.from(outputText).toString('base64')}`);
}

// The tenant's products with their stock on hand in the store, the sum of their movements there, as
// the back end (`startTillBackend`'s handle) holds them: what synchronisation brings to the till.
export async function catalogue(backend, tenantId, storeId) {
  const stock = new Map();
  for (const movement of await backend.rows('stock_movements')) {
    if (movement.store_id !== storeId) continue;
    const id = String(movement.product_id);
    stock.set(id, (stock.get(id) ?? 0) + movement.quantity_delta);
  }
  return (await backend.rows('products'))
    .filter((p) => p.tenant_id === tenantId)
    .map((p) => ({ ...p, stock: stock.get(p.id) ?? 0 }));
}

export function productNamed(products, name) {
  const product = products.find((p) => p.name === name);
  assert.ok(product, `the demo store sells ${name}`);
  return product;
}

export function tillPage(current) {
  const session = () => current();

  // Empties the field with Backspace, as a person would, then types. WebDriver's own clear sets the
  // value behind React's back: an answer that renders before the next key puts the old text back.
  async function type(css, text) {
    const field = await session().findElement(css);
    const keys = Keys.Backspace.repeat((await session().property(field, 'value')).length) + text;
    if (keys !== '') await session().sendKeys(field, keys);
    return field;
  }

  // A press where the cashier would press: scrolled into view first, on the element once it stands
  // still, and refused by WebDriver when something else stands over it. The driver aims at the
  // element's centre as it finds it and presses a moment later: a screen whose data is still arriving
  // reflows in between (the top bar wraps otherwise when today's figures come), and the press lands on
  // whatever moved there, as a person's would who pressed without looking.
  async function press(element) {
    await session().scrollIntoView(element);
    await session().standingStill(element);
    await session().click(element);
  }
  const click = async (css, text) => press(await session().waitForText(css, text));
  // Two frames after the last event, so that what an event changed has been drawn.
  const drawn = () =>
    session().executeAsync(
      'const [done] = arguments; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));',
    );
  const stored = (key) => session().execute('return localStorage.getItem(arguments[0]);', key);

  // Every toast that appears is recorded in the page, so that a step can look at exactly the toasts
  // it caused, including ones that are gone again (each lives 4 s).
  async function toastMark() {
    return session().execute(`if (!window.__e2eToasts) {
        const seen = (window.__e2eToasts = []);
        new MutationObserver((records) => {
          for (const record of records) for (const node of record.addedNodes) {
            if (node.nodeType === 1 && node.matches('.toast-item')) {
              seen.push({ text: node.textContent, variant: [...node.classList].filter((c) => c !== 'toast-item').join(' ') });
            }
          }
        }).observe(document.body, { childList: true, subtree: true });
      }
      return window.__e2eToasts.length;`);
  }
  const toastsSince = (mark) => session().execute('return window.__e2eToasts.slice(arguments[0]);', mark);
  async function expectToast(mark, text, variant = 'toast-error') {
    await settles(async () => (await toastsSince(mark)).slice(0, 1), [{ text, variant }]);
  }

  // The pictures show the screen itself, not the toasts of the steps before.
  async function picture(name) {
    await eventually(
      () => session().execute("return document.querySelectorAll('.toast-stack .toast-item').length === 0;"),
      10000,
    );
    await saveScreenshot(session(), name);
  }

  async function nameTill(name) {
    await session().waitForText('main h1', 'Name this till', 20000);
    await type('#till-name', `${name}${Keys.Enter}`);
    await session().waitForText('main h1', 'Quorvel Till');
  }

  // Signs in with phone and PIN and waits for the till screen; gives the toast mark of that moment.
  async function signIn(user) {
    await session().waitForElement('#signin-phone', 20000);
    await type('#signin-phone', user.phone);
    await type('#signin-pin', `${user.pin}${Keys.Enter}`);
    await session().waitForText('.till-identity-sub', user.name, 30000);
    return toastMark();
  }

  // The saved sign-in of a program started again: its PIN on Welcome back.
  async function resume(user) {
    await session().waitForText('main h1', 'Welcome back', 20000);
    await type('#resume-pin', `${user.pin}${Keys.Enter}`);
    await session().waitForText('.till-identity-sub', user.name, 30000);
    return toastMark();
  }

  async function logOut() {
    await click('.till-topbar-actions button', /^Log out$/);
    await click('.confirm-dialog .confirm-actions button', /^Log out$/);
    await session().waitForElement('#signin-phone', 20000);
  }

  const cartLines = () =>
    session().execute(`return [...document.querySelectorAll('.till-cart-pane .cart-list .cart-line')].map((line) => {
        const discount = line.querySelector('.cart-line-discount');
        return {
          name: line.querySelector('.cart-line-name').innerText,
          price: line.querySelector('.cart-line-price').innerText,
          quantity: line.querySelector('.qty-stepper').innerText.trim(),
          total: line.querySelector('.cart-line-total').innerText,
          discount: discount && { value: discount.querySelector('input').value, max: (/\\(max ([^)]*)\\)/.exec(discount.innerText) ?? [])[1] ?? null },
        };
      });`);
  const cartHeader = () =>
    session().execute(
      "return document.querySelector('.till-cart-pane .cart-header').innerText.replace(/\\s+/g, ' ').trim();",
    );
  const topBar = () =>
    session().execute(`const bar = document.querySelector('.till-topbar');
      const stats = [...bar.querySelectorAll('.today-stats .today-stat')];
      return {
        title: bar.querySelector('.till-identity-title').innerText,
        sub: bar.querySelector('.till-identity-sub').innerText,
        // The labels as written: the style sets them in capitals.
        stats: stats.map((s) => [s.querySelector('.today-stat-label').textContent, s.querySelector('.today-stat-value').innerText, s.title,
          s.classList.contains('today-stat-credit')]),
        pill: [bar.querySelector('.status-pill').className, bar.querySelector('.status-pill').innerText],
      };`);

  return {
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
    resume,
    logOut,
    cartLines,
    cartHeader,
    topBar,
  };
}
