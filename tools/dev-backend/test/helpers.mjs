// What the back end's tests share: a back end of their own on free ports, and plain clients
// (node:http and node:net, nothing that retries, follows or pools) to talk to it.
import { request } from "node:http";
import { connect } from "node:net";
import { startBackend } from "../lib/backend.mjs";

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A back end in memory on free ports, closed when the test ends.
export async function testBackend(t, options = {}) {
  const backend = await startBackend({
    ports: { api: 0, sync: 0, control: 0, printer: 0 },
    state: null,
    seed: "empty",
    ...options,
  });
  t.after(() => backend.close());
  return backend;
}

// One request on a connection of its own: the status, the header pairs as they came, and the body
// (as bytes and as text).
export function plainRequest(port, { method = "GET", path = "/", headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = request({ host: "127.0.0.1", port, method, path, headers, agent: false }, (res) => {
      const chunks = [];
      res.on("data", (chunk) => chunks.push(chunk));
      res.on("end", () => {
        const pairs = [];
        for (let i = 0; i < res.rawHeaders.length; i += 2) pairs.push([res.rawHeaders[i], res.rawHeaders[i + 1]]);
        const bytes = Buffer.concat(chunks);
        resolve({
          status: res.statusCode,
          headers: pairs,
          header: (n) => res.headers[n.toLowerCase()],
          bytes,
          body: bytes.toString("utf8"),
        });
      });
      res.on("error", reject);
    });
    req.on("error", reject);
    req.end(body);
  });
}

// A JSON client of the control server.
export function controlClient(backend) {
  const call = async (method, path, value) => {
    const body = value === undefined ? undefined : typeof value === "string" ? value : JSON.stringify(value);
    const headers = body === undefined ? {} : { "Content-Type": "application/json" };
    const reply = await plainRequest(backend.ports.control, { method, path, headers, body });
    const json = reply.body === "" ? null : JSON.parse(reply.body);
    return { status: reply.status, json };
  };
  return {
    get: (path) => call("GET", path),
    post: (path, value) => call("POST", path, value),
    patch: (path, value) => call("PATCH", path, value),
    put: (path, value) => call("PUT", path, value),
    delete: (path) => call("DELETE", path),
  };
}

// Writes `text` on a raw connection and gathers what comes back until the peer closes or `ms` pass.
// `closed` tells which; `error` is the socket's error code (ECONNRESET for a reset), if any.
export function rawExchange(port, text, ms) {
  return new Promise((resolve) => {
    const socket = connect(port, "127.0.0.1");
    const chunks = [];
    let error = null;
    const done = (closed) => {
      clearTimeout(timer);
      socket.destroy();
      resolve({ text: Buffer.concat(chunks).toString("utf8"), closed, error });
    };
    const timer = setTimeout(() => done(false), ms);
    socket.on("data", (chunk) => chunks.push(chunk));
    socket.on("error", (e) => {
      error = e.code;
    });
    socket.on("close", () => done(true));
    socket.write(text);
  });
}
