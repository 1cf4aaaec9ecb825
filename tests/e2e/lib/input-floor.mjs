// Long work's floor: the webview alone (bench/input_floor.cpp), on a display of its own, given the
// same typing and clicks as the till was, sale by sale, with a sample where the till's were taken.
// WebKitGTK's own process keeps some of every key press it is given, in a program of nothing but
// one text field as much as in the till: the floor shows that share, so that the judge holds the
// till to what it keeps beyond it.
//
//   const floor = await runInputFloor({ binary, sales: 30, every: 15, lines: ['sa', 'mu', 'ch'], env });
//   // [{ sales: 15, tillKiB, bridge: { heapInUse, heapHeld }, keys, clicks }, ...]
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import readline from 'node:readline';
import { eventually } from './harness.mjs';
import { residentKiB } from './long-work.mjs';
import { startXvfb } from './webdriver.mjs';
import { connectX11 } from './x11.mjs';

// Where the floor's page has its box, and a point beside it (the till's Complete sale is a click
// off the box).
const BOX = [300, 120];
const BESIDE = [400, 400];

export async function runInputFloor({ binary, sales, every, lines, env = {}, log = () => {} }) {
  if (!binary || !fs.existsSync(binary)) throw new Error(`no input floor program at ${binary}`);
  const display = await startXvfb();
  const floor = spawn(binary, [], {
    env: { ...process.env, DISPLAY: display.name, ...env },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const replies = readline.createInterface({ input: floor.stdout });
  const waiting = [];
  replies.on('line', (line) => waiting.shift()?.(line));
  const next = () => new Promise((resolve) => waiting.push(resolve));
  let x;
  try {
    const ready = await Promise.race([next(), once(floor, 'exit').then(() => 'exited')]);
    if (ready !== 'ready') throw new Error(`the input floor did not start: ${ready}`);
    x = await connectX11(display.name);
    const window = await eventually(() => x.windowOfProcess(floor.pid), 20000);
    const figures = async () => {
      const answer = next();
      floor.stdin.write('?\n');
      return JSON.parse(await answer);
    };
    // The page loaded is not yet the page taking keys (its window may still be mapping): an Enter
    // into the box until one arrives, before the counted input.
    let enters;
    await eventually(async () => {
      await x.click(window, BOX);
      await x.type('\n');
      await new Promise((resolve) => setTimeout(resolve, 200));
      return (await figures()).enters > 0;
    }, 20000);
    // An Enter of an earlier try may come after the one seen.
    await new Promise((resolve) => setTimeout(resolve, 1000));
    enters = (await figures()).enters;
    const samples = [];
    let keys = 0;
    let clicks = 0;
    // Until the figures pass `check`, asked again 2 ms after each answer (20 s at most): a sale of
    // the floor's is over in a few milliseconds, and a run has ten thousand.
    const until = async (check, what) => {
      const deadline = Date.now() + 20000;
      for (;;) {
        const seen = await figures();
        if (check(seen)) return;
        if (Date.now() > deadline) throw new Error(`the floor's page ${what()}: ${JSON.stringify(seen)}`);
        await new Promise((resolve) => setTimeout(resolve, 2));
      }
    };
    // A click, then the page's own account of where the focus went, as the till's run waits for its.
    const clickInto = async (point, focused) => {
      await x.click(window, point);
      await until(
        (seen) => seen.focused === focused,
        () => `did not ${focused ? 'take' : 'lose'} the focus`,
      );
    };
    for (let n = 1; n <= sales; n += 1) {
      await clickInto(BOX, true);
      // Each line taken before the next is typed, and the last before the click beside, as in the
      // till's run: the webview hands keys and clicks on in queues of their own, so a click right
      // after the keys may move the focus before they arrive.
      for (const line of lines) {
        keys += await x.type(`${line}\n`);
        enters += 1;
        await until(
          (seen) => seen.enters === enters,
          () => `did not see ${enters} Enters by sale ${n} (lines ${JSON.stringify(lines)})`,
        );
      }
      await clickInto(BESIDE, false);
      clicks += 2;
      if (n % every === 0 || n === sales) {
        const { heapInUse, heapHeld } = await figures();
        const taken = { sales: n, tillKiB: residentKiB(floor.pid), bridge: { heapInUse, heapHeld }, keys, clicks };
        samples.push(taken);
        log(taken);
      }
    }
    return samples;
  } finally {
    x?.end();
    floor.stdin.end();
    if (floor.exitCode === null && floor.signalCode === null) {
      const ended = once(floor, 'exit');
      const late = setTimeout(() => floor.kill('SIGKILL'), 5000);
      await ended;
      clearTimeout(late);
    }
    await display.stop();
  }
}
