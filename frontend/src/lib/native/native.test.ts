import { afterEach, describe, expect, it } from "vitest";
import { installFakeShell, type FakeShell, type Script } from "../../testing/fakeShell";
import {
  acquireConnection,
  ensureAppDataDir,
  executeSql,
  httpFetch,
  invoke,
  NOT_IN_SHELL,
  REQUEST_CANCELLED,
  UNREADABLE_STATUS,
} from ".";

let shell: FakeShell | undefined;
afterEach(() => shell?.uninstall());

const bytes = (text: string, flag: number) => [...new TextEncoder().encode(text), flag];

// A plugin that answers one request: the head, then the body's replies in order.
function httpPlugin(
  status: number,
  chunks: number[][],
  headers: [string, string][] = [["content-type", "text/plain"]],
): Script {
  const replies = [...chunks];
  return (command) => {
    switch (command) {
      case "plugin:http|fetch":
        return 41;
      case "plugin:http|fetch_send":
        return { status, statusText: "X", url: "https://api.example.test/final", headers, rid: 42 };
      case "plugin:http|fetch_read_body":
        return replies.shift();
      default:
        return null;
    }
  };
}

describe("invoke", () => {
  it("sends an empty record for a command without arguments", async () => {
    shell = installFakeShell(() => "/data/com.quorvelhq.till");
    await ensureAppDataDir();
    expect(shell.calls.map((c) => [c.command, c.wire])).toEqual([["ensure_app_data_dir", "{}"]]);
  });

  it("leaves undefined members out of the record", async () => {
    shell = installFakeShell(() => ({ CreatedHandle: 5 }));
    await acquireConnection(1, true);
    await acquireConnection(1, false, 2.5);
    expect(shell.calls.map((c) => c.wire)).toEqual([
      '{"command":{"AcquireConnection":{"database":1,"write":true}}}',
      '{"command":{"AcquireConnection":{"database":1,"write":false,"timeout":2.5}}}',
    ]);
  });

  it("sends undefined parameters as null and asks for the result set", async () => {
    shell = installFakeShell(() => ({ ExecuteSqlResult: { rows: [] } }));
    await executeSql(3, "SELECT ?, ?", [undefined as unknown as null, "a"]);
    expect(shell.calls[0].wire).toBe(
      '{"command":{"ExecuteSql":{"connection":3,"sql":"SELECT ?, ?","params":[null,"a"],"include_result_set":true}}}',
    );
  });

  it("rejects with the native error value unchanged", async () => {
    shell = installFakeShell(() => {
      throw "Handle 9 is not valid for the caller.";
    });
    await expect(invoke("plugin:ostrel|ostrel", {})).rejects.toBe("Handle 9 is not valid for the caller.");
  });

  it("fails with its own text outside the shell", async () => {
    await expect(invoke("ensure_app_data_dir")).rejects.toThrow(NOT_IN_SHELL);
  });

  it("names a reply variant other than the one due", async () => {
    shell = installFakeShell(() => "Void");
    await expect(acquireConnection(1, true)).rejects.toThrow("The bridge answered Void where CreatedHandle was due");
  });
});

describe("httpFetch", () => {
  it("reads two chunks with three reads and ends on the flag", async () => {
    shell = installFakeShell(httpPlugin(200, [bytes("hello ", 0), bytes("world", 0), [1]]));
    const response = await httpFetch("https://api.example.test/a");
    expect(await response.text()).toBe("hello world");
    expect(shell.commands()).toEqual([
      "plugin:http|fetch",
      "plugin:http|fetch_send",
      "plugin:http|fetch_read_body",
      "plugin:http|fetch_read_body",
      "plugin:http|fetch_read_body",
    ]);
    expect(shell.calls.slice(2).map((c) => c.args)).toEqual([{ rid: 42 }, { rid: 42 }, { rid: 42 }]);
  });

  // 103 never reaches the page as a final head.
  it.each([204, 205, 304])("reads no body for status %i", async (status) => {
    shell = installFakeShell(httpPlugin(status, []));
    const response = await httpFetch("https://api.example.test/a", { method: "POST" });
    expect(response.status).toBe(status);
    expect(await response.text()).toBe("");
    expect(shell.commands()).not.toContain("plugin:http|fetch_read_body");
  });

  // The native side reads any three-digit status (a final 101 too); a web response cannot carry
  // these, and the body kept for them on the native side would never be read.
  it.each([
    [0, true],
    [101, false],
    [600, true],
    [999, true],
  ])("fails a reply of status %i with its own text, dropping its body: %s", async (status, dropsBody) => {
    shell = installFakeShell(httpPlugin(status, [bytes("ignored", 0), [1]]));
    await expect(httpFetch("https://api.example.test/a")).rejects.toThrow(new Error(`${UNREADABLE_STATUS} ${status}`));
    expect(shell.commands().slice(2)).toEqual(dropsBody ? ["plugin:http|fetch_cancel_body"] : []);
    if (dropsBody) expect(shell.calls.at(-1)?.args).toEqual({ rid: 42 });
  });

  it("gives the reply's final url and headers, on a clone too", async () => {
    const headers: [string, string][] = [
      ["content-type", "application/json"],
      ["set-cookie", "a=1"],
      ["x-request-id", "r-7"],
    ];
    shell = installFakeShell(httpPlugin(200, [bytes('{"a":1}', 0), [1]], headers));
    const response = await httpFetch("https://api.example.test/a");
    for (const r of [response, response.clone()]) {
      expect(r.url).toBe("https://api.example.test/final");
      expect([...r.headers]).toEqual(headers);
    }
    expect(await response.clone().json()).toEqual({ a: 1 });
    expect(await response.json()).toEqual({ a: 1 });
  });

  it("sends method, url, caller's headers first, the request's own after, and the body as bytes", async () => {
    shell = installFakeShell(httpPlugin(204, []));
    await httpFetch("https://api.example.test/api/shifts", {
      method: "PATCH",
      headers: { Authorization: "JWT t", "Content-Type": "application/json" },
      body: '{"é":1}',
    });
    await httpFetch("https://api.example.test/x", { method: "POST", body: "plain" });
    await httpFetch("https://api.example.test/y");
    const configs = shell.calls.filter((c) => c.command === "plugin:http|fetch").map((c) => c.args.clientConfig);
    expect(configs).toEqual([
      {
        method: "PATCH",
        url: "https://api.example.test/api/shifts",
        headers: [
          ["authorization", "JWT t"],
          ["content-type", "application/json"],
        ],
        data: [...new TextEncoder().encode('{"é":1}')],
      },
      {
        method: "POST",
        url: "https://api.example.test/x",
        headers: [["content-type", "text/plain;charset=UTF-8"]],
        data: [...new TextEncoder().encode("plain")],
      },
      { method: "GET", url: "https://api.example.test/y", headers: [], data: null },
    ]);
  });

  it("takes the plugin's own options out of the caller's record", async () => {
    shell = installFakeShell(httpPlugin(204, []));
    const init = { method: "GET", maxRedirections: 2, connectTimeout: 5 };
    await httpFetch("https://api.example.test/", init);
    expect(init).toEqual({ method: "GET" });
    expect(shell.calls[0].args.clientConfig).toMatchObject({ maxRedirections: 2, connectTimeout: 5 });
  });

  // Each case aborts when the named command is sent: the request fails or its body does, and the
  // plugin is told to drop what it holds.
  it.each([
    ["before anything", undefined, [], "response"],
    ["while the request is made", "plugin:http|fetch", ["plugin:http|fetch_cancel"], "response"],
    ["while it is sent", "plugin:http|fetch_send", ["plugin:http|fetch_cancel"], "response"],
    ["while the body is read", "plugin:http|fetch_read_body", ["plugin:http|fetch_cancel_body"], "body"],
  ])("an abort %s gives Request cancelled", async (_when, at, cancels, fails) => {
    const controller = new AbortController();
    if (at === undefined) controller.abort();
    const plugin = httpPlugin(200, [bytes("abc", 0), bytes("def", 0), [1]]);
    shell = installFakeShell((command, args) => {
      if (command === at) controller.abort();
      return plugin(command, args);
    });
    const outcome = httpFetch("https://api.example.test/a", { signal: controller.signal }).then((r) => r.text());
    await expect(outcome).rejects.toThrow(REQUEST_CANCELLED);
    await Promise.resolve();
    expect(shell.commands().filter((c) => c.includes("cancel"))).toEqual(cancels);
    if (fails === "response") expect(shell.commands()).not.toContain("plugin:http|fetch_read_body");
  });

  it("fails the body, not the response, when a read fails, and drops the body", async () => {
    shell = installFakeShell((command) => {
      if (command === "plugin:http|fetch_read_body") throw "connection reset";
      return httpPlugin(200, [])(command, {});
    });
    const response = await httpFetch("https://api.example.test/a");
    expect(response.status).toBe(200);
    await expect(response.text()).rejects.toBe("connection reset");
    expect(shell.commands().at(-1)).toBe("plugin:http|fetch_cancel_body");
  });
});
