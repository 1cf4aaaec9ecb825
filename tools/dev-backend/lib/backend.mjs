// Starts the development back end over one state: the store back end, the sync service, the control
// API for tests and the receipt-printer double, each on loopback.
import { readFileSync } from "node:fs";
import { EventEmitter } from "node:events";
import { State } from "./state.mjs";
import { RequestLog } from "./log.mjs";
import { FaultTable } from "./faults.mjs";
import { HttpService } from "./http.mjs";
import { PrinterDouble } from "./printer.mjs";
import { storeRoutes } from "./store/routes.mjs";
import { syncFaultApplies, syncRoutes } from "./sync/routes.mjs";
import { controlRoutes } from "./control/routes.mjs";
import { applySeed } from "./seeds/index.mjs";

export const DEFAULT_PORTS = { api: 3011, sync: 3012, control: 3013, printer: 9100 };

// The till's own version, which the update bucket publishes unless a test sets another.
export function tillVersion() {
  const pkg = JSON.parse(readFileSync(new URL("../../../frontend/package.json", import.meta.url), "utf8"));
  return pkg.version;
}

export class Backend extends EventEmitter {
  constructor(state, options) {
    super();
    this.state = state;
    this.options = options;
    this.log = new RequestLog();
    this.faults = new FaultTable();
    // Open sync streams by id: { id, clientId, user, store, framing, startedAt, linesSent, close() }.
    this.streams = new Map();
    this.servers = {};
    this.printer = null;
  }

  // Registers an open stream; the control API waits on "streams" for the set to change.
  addStream(stream) {
    this.streams.set(stream.id, stream);
    this.emit("streams");
  }

  removeStream(id) {
    if (this.streams.delete(id)) this.emit("streams");
  }

  // Replaces the state (a reset through the control API): open streams end, their clients reconnect.
  async replaceState(state) {
    this.state.removeAllListeners();
    // The replaced state saves no more: a save it still has pending would write over the new state's
    // file.
    this.state.dir = null;
    for (const stream of [...this.streams.values()]) stream.close();
    this.state = state;
  }

  // Stops the named HTTP servers and drops their connections, keeping the state (the "network down"
  // of the offline journeys); `startServers` brings them back on the same ports.
  async stopServers(names) {
    for (const name of names) {
      if (name === "sync") for (const stream of [...this.streams.values()]) stream.close();
      if (name === "printer") await this.printer.close();
      else await this.servers[name].close();
    }
  }

  async startServers(names) {
    for (const name of names) {
      const server = name === "printer" ? this.printer : this.servers[name];
      if (!server.listening) await server.listen(server.port);
    }
  }

  get ports() {
    return {
      api: this.servers.api.port,
      sync: this.servers.sync.port,
      control: this.servers.control.port,
      printer: this.printer?.port ?? null,
    };
  }

  async close() {
    for (const stream of [...this.streams.values()]) stream.close();
    await Promise.all(Object.values(this.servers).map((s) => s.close()));
    if (this.printer) await this.printer.close();
    this.state.saveNow();
  }
}

// options: { ports, state (a folder or null), reset, seed, products, syncBase, printer (bool) }
export async function startBackend(options = {}) {
  const ports = { ...DEFAULT_PORTS, ...options.ports };
  const seedName = options.seed ?? "demo";
  const seed = (state) => applySeed(state, seedName, { products: options.products });
  const state = await State.open({
    dir: options.state ?? null,
    reset: options.reset ?? false,
    version: tillVersion(),
    seed,
  });
  const backend = new Backend(state, { ...options, seed: seedName, syncBase: options.syncBase ?? "/" });
  const keepAlive = () => backend.state.settings.keepAlive;
  const common = { log: backend.log, faults: backend.faults, keepAlive };
  backend.servers.api = new HttpService({ name: "api", route: storeRoutes(backend), ...common });
  backend.servers.sync = new HttpService({
    name: "sync",
    route: syncRoutes(backend),
    faultApplies: syncFaultApplies(backend),
    ...common,
  });
  backend.servers.control = new HttpService({
    name: "control",
    route: controlRoutes(backend),
    ...common,
    logRequests: false,
  });
  try {
    await backend.servers.api.listen(ports.api);
    await backend.servers.sync.listen(ports.sync);
    await backend.servers.control.listen(ports.control);
    if (options.printer !== false) {
      backend.printer = new PrinterDouble(backend.log);
      await backend.printer.listen(ports.printer);
    }
  } catch (error) {
    await backend.close();
    throw error;
  }
  return backend;
}
