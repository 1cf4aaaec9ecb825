// One display and one WebKitWebDriver for a test file, and sessions of the program under test on
// them, each with its own data and cache folders so that nothing of the developer's own till is
// touched.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { processesWithEnvironment } from './processes.mjs';
import { startDriver, startXvfb } from './webdriver.mjs';

const RECORD_EXIT = fileURLToPath(new URL('./record-exit.sh', import.meta.url));

export async function openHarness({ binary, env = {} }) {
  if (!binary || !fs.existsSync(binary)) throw new Error(`no program to test at ${binary}`);
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-e2e-'));
  const folders = {
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    QUORVEL_SHELL_OPENER_RECORD: path.join(home, 'opened-urls.txt'),
  };
  const exitStatusFile = path.join(home, 'exit-status.txt');
  const display = await startXvfb();
  const driver = await startDriver({
    display: display.name,
    env: { ...folders, E2E_REAL_BINARY: binary, E2E_EXIT_STATUS_FILE: exitStatusFile, ...env },
  });
  return {
    folders,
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
