#!/usr/bin/env node
// The development back end, for trying the till and for its tests:
//
//   node tools/dev-backend/cli.mjs [options]          store back end, sync service, control API, printer
//   node tools/dev-backend/cli.mjs printer [--port N] the printer double alone
//
// Options:
//   --api-port N, --sync-port N, --control-port N, --printer-port N   ports (0: any free one)
//   --sync-base /base/     serve the sync service under this path (default /)
//   --state DIR|none       where the state is kept (default $XDG_DATA_HOME/quorvel-dev-backend);
//                          none keeps it in memory only
//   --reset                seed afresh into a new epoch (new bucket names)
//   --seed demo|large      what an empty state is seeded with (default demo)
//   --products N           catalogue size of the large seed (default 100000)
//   --no-printer           start no printer double
//
// The first line on standard output is a JSON object of the ports. It stops on SIGTERM, SIGINT or
// when its standard input closes. Its console never shows a header value or a body.
import { join } from "node:path";
import { homedir } from "node:os";
import { startBackend, DEFAULT_PORTS } from "./lib/backend.mjs";
import { PrinterDouble } from "./lib/printer.mjs";

function parseArgs(argv) {
  const options = { ports: {}, printerOnly: false };
  const args = [...argv];
  if (args[0] === "printer") {
    options.printerOnly = true;
    args.shift();
  }
  const value = (name) => {
    const v = args.shift();
    if (v === undefined) throw new Error(`${name} needs a value`);
    return v;
  };
  const port = (name) => {
    const v = Number(value(name));
    if (!Number.isInteger(v) || v < 0 || v > 65535) throw new Error(`${name}: not a port`);
    return v;
  };
  while (args.length) {
    const arg = args.shift();
    switch (arg) {
      case "--api-port":
        options.ports.api = port(arg);
        break;
      case "--sync-port":
        options.ports.sync = port(arg);
        break;
      case "--control-port":
        options.ports.control = port(arg);
        break;
      case "--printer-port":
      case "--port":
        options.ports.printer = port(arg);
        break;
      case "--sync-base":
        options.syncBase = value(arg);
        break;
      case "--state":
        options.state = value(arg);
        break;
      case "--reset":
        options.reset = true;
        break;
      case "--seed":
        options.seed = value(arg);
        break;
      case "--products":
        options.products = Number(value(arg));
        break;
      case "--no-printer":
        options.printer = false;
        break;
      default:
        throw new Error(`unknown option ${arg}`);
    }
  }
  if (options.syncBase !== undefined && !/^\/([^/?#]+\/)*$/.test(options.syncBase)) {
    throw new Error("--sync-base must start and end with /");
  }
  if (options.state === undefined) {
    const dataHome = process.env.XDG_DATA_HOME || join(homedir(), ".local", "share");
    options.state = join(dataHome, "quorvel-dev-backend");
  } else if (options.state === "none") options.state = null;
  return options;
}

function stopOn(stop) {
  process.once("SIGTERM", stop);
  process.once("SIGINT", stop);
  process.stdin.on("end", stop);
  process.stdin.on("close", stop);
  process.stdin.resume();
}

async function main() {
  let options;
  try {
    options = parseArgs(process.argv.slice(2));
  } catch (error) {
    console.error(`dev-backend: ${error.message}`);
    process.exit(2);
  }
  if (options.printerOnly) {
    const printer = new PrinterDouble(null);
    await printer.listen(options.ports.printer ?? DEFAULT_PORTS.printer);
    process.stdout.write(`${JSON.stringify({ printer: printer.port })}\n`);
    stopOn(async () => {
      await printer.close();
      process.exit(0);
    });
    return;
  }
  const backend = await startBackend(options);
  process.stdout.write(`${JSON.stringify(backend.ports)}\n`);
  console.error(
    `dev-backend: store back end http://127.0.0.1:${backend.ports.api}, sync service ` +
      `http://127.0.0.1:${backend.ports.sync}${options.syncBase ?? "/"}, control http://127.0.0.1:${backend.ports.control}` +
      (backend.ports.printer ? `, printer 127.0.0.1:${backend.ports.printer}` : "") +
      `; state ${options.state ?? "in memory"} (epoch ${backend.state.epoch})`,
  );
  let stopping = false;
  stopOn(async () => {
    if (stopping) return;
    stopping = true;
    await backend.close();
    process.exit(0);
  });
}

main().catch((error) => {
  console.error(`dev-backend: ${error.message}`);
  process.exit(1);
});
