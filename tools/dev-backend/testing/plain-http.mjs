// A plain HTTP/1.1 client on a raw loopback socket, for the sync service's tests and benchmark. It
// reads the head and the chunked (or length-delimited) body itself, so that a test sees what went
// over the wire: every socket read, every HTTP chunk's size, and how the body ended (the last chunk,
// or the connection closed part way).
//
//   const res = plainRequest(port, { method: "POST", path: "/sync/stream", headers, body });
//   await res.waitFor(() => res.body.length > 0, 2000);
//   res.close();
import { connect } from "node:net";

const CRLF = Buffer.from("\r\n");

// `onBody` is given the body's bytes as they come; `keepBody: false` keeps none of them.
export function plainRequest(
  port,
  { method = "GET", path = "/", headers = {}, body = null, onBody = null, keepBody = true } = {},
) {
  return new PlainResponse(port, method, path, headers, body, onBody, keepBody);
}

export class PlainResponse {
  constructor(port, method, path, headers, body, onBody, keepBody) {
    this.status = null;
    this.headers = null; // lower-case name -> value (the last one when repeated)
    this.socketReads = []; // sizes of the socket's reads, head included
    this.chunkSizes = []; // sizes of the body's HTTP chunks
    this.ended = false; // the body ended as its framing says (last chunk or full length)
    this.closed = false; // the connection closed
    this.error = null;
    this.onBody = onBody;
    this.keepBody = keepBody;
    this.bodyParts = [];
    this.bodyLength = 0;
    this.#raw = Buffer.alloc(0);
    const payload = body === null ? null : Buffer.isBuffer(body) ? body : Buffer.from(body);
    let head = `${method} ${path} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n`;
    for (const [name, value] of Object.entries(headers))
      if (value !== undefined && value !== null) head += `${name}: ${value}\r\n`;
    if (payload) head += `Content-Length: ${payload.length}\r\n`;
    head += "\r\n";
    this.socket = connect(port, "127.0.0.1");
    this.socket.write(head);
    if (payload) this.socket.write(payload);
    this.socket.on("data", (data) => {
      this.socketReads.push(data.length);
      this.#feed(data);
      this.#wake();
    });
    this.socket.on("error", (error) => {
      this.error = error;
    });
    this.socket.on("close", () => {
      this.closed = true;
      this.#wake();
    });
  }

  #raw;
  #waiters = new Set();
  #state = "head"; // head, size, data, data-end, trailer, length, until-close, done
  #left = 0;

  get body() {
    if (this.bodyParts.length !== 1) this.bodyParts = [Buffer.concat(this.bodyParts)];
    return this.bodyParts[0];
  }

  #emit(bytes) {
    if (bytes.length === 0) return;
    this.bodyLength += bytes.length;
    if (this.keepBody) this.bodyParts.push(Buffer.from(bytes));
    if (this.onBody) this.onBody(bytes);
  }

  #feed(data) {
    let buf = this.#raw.length ? Buffer.concat([this.#raw, data]) : data;
    let at = 0;
    for (;;) {
      if (this.#state === "head") {
        const end = buf.indexOf("\r\n\r\n", at);
        if (end < 0) break;
        this.#parseHead(buf.toString("latin1", at, end));
        at = end + 4;
        continue;
      }
      if (this.#state === "size" || this.#state === "trailer") {
        const end = buf.indexOf(CRLF, at);
        if (end < 0) break;
        const text = buf.toString("latin1", at, end);
        at = end + 2;
        if (this.#state === "trailer") {
          if (text === "") this.#finish();
          continue;
        }
        const size = parseInt(text.split(";")[0].trim(), 16);
        if (!Number.isInteger(size) || size < 0) throw new Error(`bad chunk size line ${JSON.stringify(text)}`);
        this.chunkSizes.push(size);
        if (size === 0) this.#state = "trailer";
        else {
          this.#left = size;
          this.#state = "data";
        }
        continue;
      }
      if (this.#state === "data" || this.#state === "length" || this.#state === "until-close") {
        if (at >= buf.length) break;
        const take = this.#state === "until-close" ? buf.length - at : Math.min(this.#left, buf.length - at);
        this.#emit(buf.subarray(at, at + take));
        at += take;
        this.#left -= take;
        if (this.#state !== "until-close" && this.#left === 0) {
          if (this.#state === "length") this.#finish();
          else this.#state = "data-end";
        }
        continue;
      }
      if (this.#state === "data-end") {
        if (buf.length - at < 2) break;
        if (buf[at] !== 13 || buf[at + 1] !== 10) throw new Error("a chunk does not end with CRLF");
        at += 2;
        this.#state = "size";
        continue;
      }
      break; // done: bytes after the response are not read
    }
    this.#raw = at < buf.length ? Buffer.from(buf.subarray(at)) : Buffer.alloc(0);
  }

  #parseHead(text) {
    const [statusLine, ...lines] = text.split("\r\n");
    const match = /^HTTP\/1\.[01] (\d{3})/.exec(statusLine);
    if (!match) throw new Error(`bad status line ${JSON.stringify(statusLine)}`);
    this.status = Number(match[1]);
    this.headers = {};
    for (const line of lines) {
      const colon = line.indexOf(":");
      this.headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
    }
    if ((this.headers["transfer-encoding"] ?? "").toLowerCase().includes("chunked")) this.#state = "size";
    else if (this.headers["content-length"] !== undefined) {
      this.#left = Number(this.headers["content-length"]);
      this.#state = "length";
      if (this.#left === 0) this.#finish();
    } else this.#state = "until-close";
  }

  #finish() {
    this.#state = "done";
    this.ended = true;
  }

  #wake() {
    for (const wake of [...this.#waiters]) wake();
  }

  // Resolves true once `condition()` holds, false when `ms` pass first or the connection closes
  // with the condition still false.
  waitFor(condition, ms) {
    return new Promise((resolve) => {
      const check = () => {
        if (condition()) done(true);
        else if (this.closed) done(false);
      };
      const done = (value) => {
        clearTimeout(timer);
        this.#waiters.delete(check);
        resolve(value);
      };
      const timer = setTimeout(() => done(false), ms);
      this.#waiters.add(check);
      check();
    });
  }

  // The head, or null when none came within `ms`.
  async head(ms = 2000) {
    return (await this.waitFor(() => this.status !== null, ms)) ? { status: this.status, headers: this.headers } : null;
  }

  // The whole body (up to the response's end or the connection's close), waiting up to `ms`.
  async whole(ms = 5000) {
    await this.waitFor(() => this.ended, ms);
    return this.body;
  }

  close() {
    this.socket.destroy();
  }
}
