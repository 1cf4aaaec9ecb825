// One display and one WebKitWebDriver for a test file, and sessions of the program under test on
// them, each with its own data, cache and config folders so that nothing of the developer's own till
// (nor the desktop's settings) is touched.
//
//   const harness = await openHarness({ binary, colorScheme: 'dark' });
//   const session = await harness.session();
//   await session.navigate(START_PAGE);
//   await saveScreenshot(session, 'sign-in');   // <E2E_OUTPUT_DIR>/sign-in.png
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { processesWithEnvironment } from './processes.mjs';
import { startDriver, startXvfb } from './webdriver.mjs';

const RECORD_EXIT = fileURLToPath(new URL('./record-exit.sh', import.meta.url));

// colorScheme: 'light' or 'dark', GTK's preference in the session's own settings (the webview's
// prefers-color-scheme follows it); left out, GTK's default.
export async function openHarness({ binary, env = {}, colorScheme } = {}) {
  if (!binary || !fs.existsSync(binary)) throw new Error(`no program to test at ${binary}`);
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-e2e-'));
  const folders = {
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    QUORVEL_SHELL_OPENER_RECORD: path.join(home, 'opened-urls.txt'),
  };
  fs.mkdirSync(folders.XDG_CONFIG_HOME);
  if (colorScheme !== undefined) {
    if (colorScheme !== 'light' && colorScheme !== 'dark') throw new Error(`no colour scheme ${colorScheme}`);
    fs.mkdirSync(path.join(folders.XDG_CONFIG_HOME, 'gtk-3.0'));
    fs.writeFileSync(
      path.join(folders.XDG_CONFIG_HOME, 'gtk-3.0', 'settings.ini'),
      `[Settings]\ngtk-application-prefer-dark-theme=${colorScheme === 'dark' ? 1 : 0}\n`,
    );
  }
  const exitStatusFile = path.join(home, 'exit-status.txt');
  const display = await startXvfb();
  const driver = await startDriver({
    display: display.name,
    env: { ...folders, E2E_REAL_BINARY: binary, E2E_EXIT_STATUS_FILE: exitStatusFile, ...env },
  });
  return {
    folders,
    // The program's own data folder, where its database file lives.
    appDataDir: path.join(folders.XDG_DATA_HOME, 'com.quorvelhq.till'),
    driver,
    display: display.name,
    // Starts the program (the driver passes it --automation) and gives its session.
    session: () => driver.newSession({ binary, args: ['--automation'] }),
    // The same, through a wrapper that records how the program ended: exitStatus() gives it.
    recordedSession: () => {
      fs.rmSync(exitStatusFile, { force: true });
      return driver.newSession({ binary: RECORD_EXIT, args: ['--automation'] });
    },
    exitStatus: () => (fs.existsSync(exitStatusFile) ? fs.readFileSync(exitStatusFile, 'utf8').trim() : null),
    openedUrls() {
      return fs.existsSync(folders.QUORVEL_SHELL_OPENER_RECORD)
        ? fs.readFileSync(folders.QUORVEL_SHELL_OPENER_RECORD, 'utf8').split('\n').filter(Boolean)
        : [];
    },
    async close() {
      // What the driver and the program said on standard error (nothing, as a rule): a web process
      // that crashed says so there, and the session it ended reads only as deleted.
      const said = driver.log();
      if (said.trim() !== '') process.stderr.write(`the driver and the program wrote on standard error:\n${said}\n`);
      await driver.stop();
      await display.stop();
      // The program and the webview's helper processes may still be ending, writing their caches
      // as they go: the folders go once nothing that was given them is left.
      await endProcessesWithEnvironment(`XDG_CACHE_HOME=${folders.XDG_CACHE_HOME}`);
      fs.rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    },
  };
}

// Gives the processes that carry `entry` in their environment ten seconds to end, then kills what
// is left and waits for that too.
async function endProcessesWithEnvironment(entry) {
  const settle = async (limit) => {
    const deadline = Date.now() + limit;
    while (processesWithEnvironment(entry).length > 0 && Date.now() < deadline) {
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    return processesWithEnvironment(entry);
  };
  for (const pid of await settle(10000)) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // ended meanwhile
    }
  }
  const left = await settle(5000);
  if (left.length > 0) throw new Error(`processes ${left.join(', ')} of the session did not end`);
}

// Waits until `probe()` gives a truthy value, or fails after `limit` milliseconds.
export async function eventually(probe, limit = 10000) {
  const deadline = Date.now() + limit;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error('condition not reached in time');
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// The folder where a test's pictures go: the build folder's e2e/, or E2E_OUTPUT_DIR.
export function outputDir() {
  const folder = process.env.E2E_OUTPUT_DIR ?? '.';
  fs.mkdirSync(folder, { recursive: true });
  return folder;
}

// Waits until the page has painted and no animation runs (so that the picture shows the screen as
// it rests), then writes `<name>.png` into the output folder and gives its path.
export async function saveScreenshot(session, name) {
  await eventually(() =>
    session.executeAsync(`const [done] = arguments;
      const painted = performance.getEntriesByType('paint').some((e) => e.name === 'first-contentful-paint');
      const settled = document.getAnimations().every((a) => a.playState !== 'running');
      requestAnimationFrame(() => requestAnimationFrame(() => done(painted && settled)));`),
  );
  const file = path.join(outputDir(), `${name}.png`);
  fs.writeFileSync(file, Buffer.from(await session.screenshot(), 'base64'));
  return file;
}
