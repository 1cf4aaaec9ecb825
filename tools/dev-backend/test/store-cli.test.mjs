// The command line's console output keeps the demo credentials and the tokens to itself, whatever
// the requests it serves.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import { fileURLToPath } from "node:url";
import { DEMO_ACCOUNTS } from "../lib/seeds/demo.mjs";

const CLI = fileURLToPath(new URL("../cli.mjs", import.meta.url));

test("no PIN, password or token reaches the console", async () => {
  const child = spawn(
    process.execPath,
    [CLI, "--state", "none", "--api-port", "0", "--sync-port", "0", "--control-port", "0", "--printer-port", "0"],
    { stdio: ["pipe", "pipe", "pipe"] },
  );
  let stdout = "";
  let stderr = "";
  child.stderr.on("data", (chunk) => (stderr += chunk));
  const firstLine = new Promise((resolve, reject) => {
    child.stdout.on("data", (chunk) => {
      stdout += chunk;
      if (stdout.includes("\n")) resolve(stdout.slice(0, stdout.indexOf("\n")));
    });
    child.once("exit", () => reject(new Error(`the back end stopped: ${stderr}`)));
  });
  const ports = JSON.parse(await firstLine);
  const base = `http://127.0.0.1:${ports.api}`;
  const post = (path, body, headers = {}) =>
    fetch(base + path, {
      method: "POST",
      headers: { "Content-Type": "application/json", ...headers },
      body: JSON.stringify(body),
    });

  const cashier = DEMO_ACCOUNTS.find((a) => a.key === "kileleCashier");
  const owner = DEMO_ACCOUNTS.find((a) => a.key === "owner");
  const byEmail = await (await post("/api/users/login", { email: cashier.email, password: cashier.password })).json();
  const byPin = await (await post("/api/auth/pin-login", { phone: owner.phone, pin: owner.pin })).json();
  assert.equal(typeof byEmail.token, "string");
  assert.equal(typeof byPin.token, "string");
  assert.equal((await post("/api/auth/pin-login", { phone: owner.phone, pin: "0000" })).status, 401);
  assert.equal(
    (
      await post(
        "/api/users/login",
        { email: owner.email, password: owner.password },
        { Authorization: `JWT ${byPin.token}` },
      )
    ).status,
    400,
  );
  const sync = await (
    await fetch(`${base}/api/ostrel/token`, { headers: { Authorization: `JWT ${byEmail.token}` } })
  ).json();
  assert.equal(typeof sync.token, "string");
  assert.equal(
    (await fetch(`${base}/api/ostrel/token`, { headers: { Authorization: `Bearer ${sync.token}` } })).status,
    400,
  );

  child.stdin.end();
  const [code] = await once(child, "exit");
  assert.equal(code, 0, stderr);
  const output = stdout + stderr;
  assert.match(output, /store back end http:\/\/127\.0\.0\.1:/, "the console was read");
  for (const secret of [
    byEmail.token,
    byPin.token,
    sync.token,
    ...DEMO_ACCOUNTS.flatMap((a) => [a.password, a.email]),
  ]) {
    assert.ok(!output.includes(secret), `${secret.slice(0, 12)}... on the console`);
  }
  for (const pin of DEMO_ACCOUNTS.map((a) => a.pin).filter(Boolean)) {
    assert.doesNotMatch(output, new RegExp(`\\b${pin}\\b`), `PIN ${pin} on the console`);
  }
});
