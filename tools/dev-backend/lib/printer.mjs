// The receipt-printer double: a TCP server that keeps the bytes of every connection as one job.
// Modes: "record" (read and keep everything), "refuse" (close each connection at once, before a
// byte is read) and "never-read" (accept, then read nothing, so the sender's writes back up).
import { createServer } from "node:net";
import { closeServer, listenOnLoopback } from "./loopback.mjs";

export class PrinterDouble {
  #server;
  #port = null;
  #sockets = new Set();
  #waiters = new Set();
  // Ids are given as connections open, and jobs may overlap: a count of the jobs so far would hand
  // two of them one id.
  #nextJob = 1;

  constructor(log) {
    this.log = log;
    this.jobs = [];
    this.mode = "record";
    this.#server = createServer((socket) => this.#accept(socket));
  }

  get port() {
    return this.#port;
  }

  get listening() {
    return this.#server.listening;
  }

  #accept(socket) {
    this.#sockets.add(socket);
    socket.on("close", () => this.#sockets.delete(socket));
    socket.on("error", () => {});
    if (this.mode === "refuse") {
      socket.resetAndDestroy();
      return;
    }
    if (this.mode === "never-read") {
      socket.pause();
      return;
    }
    const chunks = [];
    const job = { id: this.#nextJob++, startedAt: Date.now(), endedAt: null, bytes: null };
    socket.on("data", (chunk) => chunks.push(chunk));
    socket.on("end", () => {
      job.bytes = Buffer.concat(chunks);
      job.endedAt = Date.now();
      this.jobs.push(job);
      this.log?.append({ type: "printer-job", job: job.id, length: job.bytes.length });
      for (const wake of this.#waiters) wake();
      socket.end();
    });
  }

  // Waits until at least `count` jobs are recorded, or `ms` have passed; returns the jobs.
  async waitForJobs(count, ms) {
    const deadline = Date.now() + ms;
    while (this.jobs.length < count && Date.now() < deadline) {
      await new Promise((resolve) => {
        const wake = () => {
          clearTimeout(timer);
          this.#waiters.delete(wake);
          resolve();
        };
        const timer = setTimeout(wake, deadline - Date.now());
        this.#waiters.add(wake);
      });
    }
    return this.jobs;
  }

  async listen(port) {
    this.#port = await listenOnLoopback(this.#server, port);
    return this.#port;
  }

  close() {
    return closeServer(this.#server, this.#sockets);
  }
}
