// One HTTP server of the back end (the store back end, the sync service or the control API) on
// loopback. Every request is read whole, checked against the armed faults, handed to the server's
// router and logged when it has finished: method, raw path and query, the header pairs in the order
// sent, the body, the status and the times. Connections are logged as they open and close.
import { createServer } from "node:http";
import { closeServer, listenOnLoopback } from "./loopback.mjs";

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Answers a JSON value (or a text, a Buffer, or null for an empty body). A Content-Type among the
// headers, in whatever case, is kept; a body's Content-Length is its own. Each goes out once. With
// `chunked` no length is declared: the body goes in chunked coding, as a server that streams its
// answer sends it.
export function send(res, status, body = null, headers = {}, { chunked = false } = {}) {
  if (res.headersSent) return;
  let bytes = null;
  let type = null;
  if (Buffer.isBuffer(body)) bytes = body;
  else if (typeof body === "string") {
    bytes = Buffer.from(body, "utf8");
    type = "text/plain; charset=utf-8";
  } else if (body !== null && body !== undefined) {
    bytes = Buffer.from(JSON.stringify(body), "utf8");
    type = "application/json";
  }
  const out = {};
  for (const [name, value] of Object.entries(headers)) {
    const lower = name.toLowerCase();
    if (lower === "content-type") type = null;
    if (!(bytes && lower === "content-length")) out[name] = value;
  }
  if (type) out["Content-Type"] = type;
  if (bytes && !chunked) out["Content-Length"] = bytes.length;
  res.writeHead(status, out);
  if (bytes && chunked) res.write(bytes);
  res.end(chunked ? undefined : (bytes ?? undefined));
}

// Headers of a fault: an object or a list of [name, value] pairs.
const headerPairs = (headers) => (Array.isArray(headers) ? headers : Object.entries(headers ?? {}));

export class HttpService {
  #server;
  #port;
  #sockets = new Set();
  #nextConnection = 1;

  // `logRequests: false` keeps a server's requests and connections out of the log: the control API's
  // own long polls would otherwise flood the log they read.
  // `faultApplies(fault, url)` keeps a fault of a kind that only some routes carry out for those.
  constructor({ name, log, faults, route, keepAlive = () => true, logRequests = true, faultApplies = () => true }) {
    this.name = name;
    this.faultApplies = faultApplies;
    this.log = logRequests ? log : { append() {} };
    this.faults = faults;
    this.route = route;
    this.#server = createServer({ keepAlive: true }, (req, res) => this.#handle(req, res, keepAlive()));
    this.#server.keepAliveTimeout = 30_000;
    this.#server.on("connection", (socket) => {
      const id = this.#nextConnection++;
      socket.connectionId = id;
      this.#sockets.add(socket);
      this.log.append({ type: "connection", server: this.name, connection: id, event: "open" });
      socket.on("close", () => {
        this.#sockets.delete(socket);
        this.log.append({ type: "connection", server: this.name, connection: id, event: "close" });
      });
    });
  }

  get port() {
    return this.#port;
  }

  async listen(port) {
    this.#port = await listenOnLoopback(this.#server, port);
    return this.#port;
  }

  // Stops listening and drops every connection; `listen(this.port)` starts it again on the same port.
  close() {
    return closeServer(this.#server, this.#sockets);
  }

  get listening() {
    return this.#server.listening;
  }

  async #handle(req, res, keepAlive) {
    const startedAt = Date.now();
    const chunks = [];
    for await (const chunk of req) chunks.push(chunk);
    const body = Buffer.concat(chunks);
    const entry = {
      type: "request",
      server: this.name,
      connection: req.socket.connectionId,
      method: req.method,
      path: req.url,
      headers: pairsOf(req.rawHeaders),
      body: body.toString("utf8"),
      status: null,
      startedAt,
    };
    const finish = () => {
      if (entry.endedAt) return;
      entry.status = res.headersSent ? res.statusCode : null;
      entry.endedAt = Date.now();
      this.log.append(entry);
    };
    res.on("finish", finish);
    res.on("close", finish);
    if (!keepAlive) res.setHeader("Connection", "close");

    const fault = this.faults.take(this.name, req.method, req.url, (f) => this.faultApplies(f, req.url));
    if (fault) entry.fault = fault.kind;
    try {
      if (fault?.kind === "status") {
        const headers = {};
        for (const [name, value] of headerPairs(fault.headers)) headers[name] = value;
        return send(res, fault.status, fault.body ?? "", headers, { chunked: fault.chunked });
      }
      if (fault?.kind === "drop") return req.socket.destroy();
      if (fault?.kind === "hang") return; // the head never comes; `finish` runs when the client gives up
      // The route runs; the head it writes is held back (Node sends it with the first bytes of the
      // body), and where those would go the socket goes instead. The log keeps the route's status.
      if (fault?.kind === "drop-after") {
        const lose = () => {
          req.socket.destroy();
          return res;
        };
        res.write = lose;
        res.end = lose;
        res.flushHeaders = () => {};
      }
      // The head and half the body go out; the end never does. The sync stream answers this fault
      // itself and never ends its body by itself, so it is not affected.
      if (fault?.kind === "silence") {
        res.end = (bytes) => {
          if (bytes) res.write(bytes.subarray(0, Math.floor(bytes.length / 2)));
          return res;
        };
      }
      if (fault?.kind === "delay") await sleep(fault.ms ?? 0);
      const url = new URL(req.url, "http://127.0.0.1");
      const ctx = {
        req,
        res,
        entry,
        body,
        url,
        fault: fault?.kind === "delay" ? null : fault,
        method: req.method,
        path: url.pathname,
        header: (name) => req.headers[name.toLowerCase()],
        json: () => JSON.parse(body.toString("utf8")),
        send: (status, value, headers) => send(res, status, value, headers),
        // A request that breaks the client's side of the protocol: 400, and the reason in the log.
        breach: (reason) => {
          entry.breach = reason;
          send(res, 400, { error: `bad request: ${reason}` });
        },
      };
      await this.route(ctx);
      if (!res.headersSent && !ctx.streaming) send(res, 404, { error: `no route for ${req.method} ${url.pathname}` });
    } catch (error) {
      entry.error = String(error?.message ?? error);
      if (!res.headersSent) send(res, 500, { error: "internal error of the development back end" });
      else res.destroy();
    }
  }
}

function pairsOf(raw) {
  const pairs = [];
  for (let i = 0; i < raw.length; i += 2) pairs.push([raw[i], raw[i + 1]]);
  return pairs;
}
