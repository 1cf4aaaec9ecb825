// A small W3C WebDriver client for WebKitWebDriver, with the display and the driver process it
// needs: an Xvfb server of its own (the display number chosen by Xvfb, so parallel runs do not
// collide) and a WebKitWebDriver on a free loopback port.
//
//   const display = await startXvfb();
//   const driver = await startDriver({ display: display.name, env: { XDG_DATA_HOME: dir } });
//   const session = await driver.newSession({ binary: '/path/to/program', args: ['--automation'] });
//   await session.navigate('quorvel://localhost/index.html');
//   const title = await session.executeAsync('invoke', ...);
//   await session.close();
//   await driver.stop();
//   await display.stop();
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import net from 'node:net';
import { setTimeout as sleep } from 'node:timers/promises';

const ELEMENT_KEY = 'element-6066-11e4-a52e-4f735466cecf';

// Keys for sendKeys, from the WebDriver standard's table.
export const Keys = Object.freeze({ Enter: '\uE007', Tab: '\uE004', Escape: '\uE00C', Backspace: '\uE003' });

// -noreset: by default the server resets when its last client goes, and a client that connects
// during the reset is accepted and then never answered; a program killed and started again at once
// (the power-cut run) is exactly that client, and hangs in XOpenDisplay.
export async function startXvfb() {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  xvfb.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  const number = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`Xvfb did not start: ${stderr}`)), 15000);
    xvfb.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(text.trim());
      }
    });
    xvfb.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`Xvfb exited with ${code}: ${stderr}`));
    });
  });
  return {
    name: `:${number}`,
    async stop() {
      if (xvfb.exitCode === null) {
        xvfb.kill('SIGTERM');
        await once(xvfb, 'exit');
      }
    },
  };
}

async function freePort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

async function waitUntil(probe, limit, what) {
  const deadline = Date.now() + limit;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`${what} within ${limit} ms`);
    await sleep(50);
  }
}

// What a person would see of the page at a glance, for the message of a wait that ran out.
const PAGE_ACCOUNT = `const short = (e) => e.innerText.replace(/\\s+/g, ' ').trim().slice(0, 160);
  const active = document.activeElement;
  return {
    url: location.href,
    headings: [...document.querySelectorAll('h1, h2')].map(short),
    dialogs: [...document.querySelectorAll('[role=dialog], [role=alertdialog], dialog')].map(short),
    toasts: [...document.querySelectorAll('.toast-item')].map(short),
    active: active && active !== document.body ? active.tagName + (active.id ? '#' + active.id : '') + (active.className ? '.' + active.className : '') : null,
  };`;

export class WebDriverError extends Error {
  constructor(status, body) {
    const value = body && body.value;
    super(
      value && value.error
        ? `${value.error}${value.message ? `: ${value.message}` : ''} (HTTP ${status})`
        : `HTTP ${status}`,
    );
    this.status = status;
    this.error = value && value.error;
  }
}

async function request(base, method, path, body) {
  const response = await fetch(base + path, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json; charset=utf-8' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  const parsed = text ? JSON.parse(text) : {};
  if (!response.ok) throw new WebDriverError(response.status, parsed);
  return parsed.value;
}

export async function startDriver({ display, env = {} }) {
  const port = await freePort();
  const driver = spawn('WebKitWebDriver', [`--port=${port}`, '--host=local'], {
    env: { ...process.env, DISPLAY: display, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let log = '';
  driver.stdout.on('data', (chunk) => {
    log += chunk;
  });
  driver.stderr.on('data', (chunk) => {
    log += chunk;
  });
  const base = `http://127.0.0.1:${port}`;
  for (let attempt = 0; ; attempt += 1) {
    try {
      await request(base, 'GET', '/status');
      break;
    } catch (error) {
      if (attempt > 100 || driver.exitCode !== null) throw new Error(`WebKitWebDriver did not start: ${log}`);
      await sleep(100);
    }
  }
  return {
    pid: driver.pid,
    log: () => log,
    async newSession({ binary, args = ['--automation'] }) {
      const value = await request(base, 'POST', '/session', {
        capabilities: {
          alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } },
        },
      });
      return new Session(base, value.sessionId);
    },
    async stop() {
      if (driver.exitCode === null) {
        driver.kill('SIGTERM');
        await once(driver, 'exit');
      }
    },
  };
}

export class Session {
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }

  call(method, path, body) {
    return request(this.base, method, `/session/${this.id}${path}`, body);
  }

  navigate(url) {
    return this.call('POST', '/url', { url });
  }

  currentUrl() {
    return this.call('GET', '/url');
  }

  documentTitle() {
    return this.call('GET', '/title');
  }

  windowRect() {
    return this.call('GET', '/window/rect');
  }

  // `script` is a function body; its arguments are `args`.
  execute(script, ...args) {
    return this.call('POST', '/execute/sync', { script, args });
  }

  // `script` is a function body whose last argument is the callback to call with the result.
  executeAsync(script, ...args) {
    return this.call('POST', '/execute/async', { script, args });
  }

  async findElement(css) {
    const value = await this.call('POST', '/element', { using: 'css selector', value: css });
    return value[ELEMENT_KEY];
  }

  click(element) {
    return this.call('POST', `/element/${element}/click`, {});
  }

  // Scrolls each scrolling box around the element until the element shows, as a person scrolling a
  // list would: the driver's own scrolling before a click moves the page only, and a button at the
  // foot of a scrolled list stays out of reach.
  scrollIntoView(element) {
    return this.execute("arguments[0].scrollIntoView({ block: 'nearest', inline: 'nearest' });", {
      [ELEMENT_KEY]: element,
    });
  }

  // Waits until the element has kept its place and size for five frames in a row (10 s at most), and
  // gives where it stands: { x, y, width, height } in the viewport's coordinates, which are the
  // window's.
  async standingStill(element) {
    const still = await this.executeAsync(
      `const [element, done] = arguments;
      const deadline = Date.now() + 10000;
      let last = null;
      let frames = 0;
      const look = () => {
        const r = element.getBoundingClientRect();
        const place = [r.x, r.y, r.width, r.height].join();
        frames = place === last ? frames + 1 : 0;
        last = place;
        if (frames >= 5) done({ x: r.x, y: r.y, width: r.width, height: r.height });
        else if (Date.now() > deadline) done(place);
        else requestAnimationFrame(look);
      };
      look();`,
      { [ELEMENT_KEY]: element },
    );
    if (typeof still !== 'object' || still === null)
      throw new Error(`the element kept moving for 10 s (last at ${still})`);
    return still;
  }

  // Every element that matches, in document order (none: an empty list).
  async findElements(css) {
    const value = await this.call('POST', '/elements', { using: 'css selector', value: css });
    return value.map((entry) => entry[ELEMENT_KEY]);
  }

  // The first element that matches, waiting up to `limit` ms for one to appear.
  async waitForElement(css, limit = 10000) {
    return this.explained(waitUntil(async () => (await this.findElements(css))[0], limit, `no element ${css}`));
  }

  // A wait that ran out says what the page showed instead: its headings, dialogs, toasts and focus.
  async explained(waiting) {
    try {
      return await waiting;
    } catch (error) {
      if (!/ within \d+ ms$/.test(error.message)) throw error;
      const seen = await this.execute(PAGE_ACCOUNT).catch((e) => `unreadable: ${e.message}`);
      error.message += `; the page showed ${JSON.stringify(seen)}`;
      throw error;
    }
  }

  // The rendered text, as a person reads it.
  text(element) {
    return this.call('GET', `/element/${element}/text`);
  }

  attribute(element, name) {
    return this.call('GET', `/element/${element}/attribute/${encodeURIComponent(name)}`);
  }

  property(element, name) {
    return this.call('GET', `/element/${element}/property/${encodeURIComponent(name)}`);
  }

  // Types into the element as a keyboard would; end with Keys.Enter to submit.
  sendKeys(element, text) {
    return this.call('POST', `/element/${element}/value`, { text });
  }

  clear(element) {
    return this.call('POST', `/element/${element}/clear`, {});
  }

  // Waits until an element matching `css` shows `text` (a string it contains, or a RegExp), and
  // gives that element.
  async waitForText(css, text, limit = 10000) {
    const matches = (value) => (text instanceof RegExp ? text.test(value) : value.includes(text));
    return this.explained(
      waitUntil(
        async () => {
          try {
            for (const element of await this.findElements(css)) {
              if (matches(await this.text(element))) return element;
            }
          } catch (error) {
            // Replaced by a re-render during the look-up (WebKitWebDriver may say so from the look-up
            // itself) or between the look-up and the read: look again.
            if (!(error instanceof WebDriverError) || error.error !== 'stale element reference') throw error;
          }
          return null;
        },
        limit,
        `no ${css} showed ${text}`,
      ),
    );
  }

  // Base64 PNG of the viewport.
  screenshot() {
    return this.call('GET', '/screenshot');
  }

  setTimeouts(timeouts) {
    return this.call('POST', '/timeouts', timeouts);
  }

  async close() {
    await request(this.base, 'DELETE', `/session/${this.id}`);
  }
}

// Runs `invoke(command, args)` in the page and gives { ok, value } so that a test can look at the
// rejection value exactly as the page received it (its type included).
export async function invokeInPage(session, command, args) {
  return session.executeAsync(
    `const [command, args, done] = arguments;
     window.__QUORVEL_SHELL__.invoke(command, args === null ? undefined : args).then(
       (value) => done({ ok: true, value, type: typeof value }),
       (value) => done({ ok: false, value, type: typeof value, isError: value instanceof Error }));`,
    command,
    args,
  );
}
