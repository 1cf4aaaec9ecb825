// Processes of the program under test, found through /proc: the program is a child of the driver,
// the webview's web process a child of the program.
import fs from 'node:fs';

function readStat(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  return {
    comm: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')),
    fields: stat.slice(stat.lastIndexOf(')') + 2).split(' '),
  };
}

// The first live child of `parent` whose command name is `name` (cut, as the kernel cuts it, to 15
// characters), or null. A child that has ended but is not yet reaped does not count.
export function childOf(parent, name) {
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const { comm, fields } = readStat(entry);
      if (Number(fields[1]) === parent && comm === name.slice(0, 15) && fields[0] !== 'Z') return Number(entry);
    } catch {
      // gone meanwhile
    }
  }
  return null;
}

// When `pid` started, in milliseconds since the epoch (10 ms resolution: clock ticks since boot).
export function processStartEpochMs(pid) {
  const startTicks = Number(readStat(pid).fields[19]); // field 22 of the whole line
  const uptime = Number(fs.readFileSync('/proc/uptime', 'utf8').split(' ')[0]);
  return Date.now() - (uptime - startTicks / 100) * 1000;
}

// The live processes of process group `group`: a program started as a group's leader and the
// helpers it starts, whether or not they have outlived it.
export function groupMembers(group) {
  const members = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const { fields } = readStat(entry);
      if (Number(fields[2]) === group && fields[0] !== 'Z') members.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return members;
}

// The names of the threads of `pid` (each cut to its last 15 characters, as WebKit names them), or
// [] once it has gone.
export function threadNames(pid) {
  try {
    return fs
      .readdirSync(`/proc/${pid}/task`)
      .map((task) => fs.readFileSync(`/proc/${pid}/task/${task}/comm`, 'utf8').trim());
  } catch {
    return [];
  }
}

export function isAlive(pid) {
  try {
    return readStat(pid).fields[0] !== 'Z';
  } catch {
    return false;
  }
}

// The live processes whose environment holds `entry` (a "NAME=value" line) exactly: the program a
// harness started with its own folders, and whatever helpers inherited them, wherever they are in
// the process tree. Processes of other users cannot be read and do not count.
export function processesWithEnvironment(entry) {
  const found = [];
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid) || Number(pid) === process.pid) continue;
    try {
      if (!isAlive(Number(pid))) continue;
      if (fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(entry)) found.push(Number(pid));
    } catch {
      // gone meanwhile, or not ours
    }
  }
  return found;
}
