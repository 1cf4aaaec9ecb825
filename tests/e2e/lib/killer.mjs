// A power cut for a test: a process of its own that sends SIGKILL to a program after a delay, so that
// the moment does not wait on the test's own event loop (busy with the driver's answers when the
// moment comes). Started by `startKiller()`; run as a script it is that process.
//
//   const killer = await startKiller();
//   const kill = killer.killAfter(pid, 120);   // armed now
//   ... drive the program ...
//   const { at, wasAlive } = await kill;        // when the signal went (epoch ms), and whether it found the program
//   await killer.stop();
import { fork } from 'node:child_process';
import { once } from 'node:events';
import { fileURLToPath } from 'node:url';

const SELF = fileURLToPath(import.meta.url);

export async function startKiller() {
  const child = fork(SELF, ['--serve'], { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
  await once(child, 'message');
  let next = 0;
  const pending = new Map();
  child.on('message', (reply) => {
    const settle = pending.get(reply.id);
    pending.delete(reply.id);
    settle?.(reply);
  });
  child.on('exit', () => {
    for (const settle of pending.values()) settle({ error: 'the killer ended' });
    pending.clear();
  });
  return {
    pid: child.pid,
    // Gives { at, wasAlive } once the signal has gone; `at` is the epoch ms just before the kill.
    killAfter(pid, delayMs) {
      const id = (next += 1);
      const done = new Promise((resolve, reject) =>
        pending.set(id, (reply) => (reply.error ? reject(new Error(reply.error)) : resolve(reply))),
      );
      child.send({ id, pid, delayMs });
      return done;
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.disconnect();
        await once(child, 'exit');
      }
    },
  };
}

if (process.argv[2] === '--serve') {
  process.on('message', ({ id, pid, delayMs }) => {
    const fire = () => {
      const at = Date.now();
      let wasAlive = true;
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        wasAlive = false;
      }
      process.send({ id, at, wasAlive });
    };
    if (delayMs <= 0) fire();
    else setTimeout(fire, delayMs);
  });
  process.on('disconnect', () => process.exit(0));
  process.send({ ready: true });
}
