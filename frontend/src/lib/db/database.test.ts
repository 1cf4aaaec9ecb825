import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  DATA_DIR,
  DB_HANDLE,
  EVENT_KEY,
  installFakeBridge,
  result,
  type FakeBridge,
  type Override,
} from "../../testing/fakeBridge";
import { appSchema } from "./appSchema";
import { BridgeDatabase } from "./database";
import { createLogger, type Logger } from "../log";
import type { SyncStatus } from "./syncStatus";

let bridge: FakeBridge;
let logged: unknown[][];

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  logged = [];
});
afterEach(() => {
  bridge?.uninstall();
  vi.useRealTimers();
});

const quietLogger = (): Logger => {
  const record = (...line: unknown[]) => void logged.push(line);
  return createLogger("Ostrel", { minLevel: 20, sink: { error: record, warn: record, info: record, log: record } });
};

function open(override?: Override, version?: string) {
  bridge = installFakeBridge(override, version);
  return new BridgeDatabase({
    schema: appSchema,
    database: { dbFilename: "zentic-desk.db", dbLocationAsync: async () => DATA_DIR },
    logger: quietLogger(),
  });
}

// The commands sent after initialisation only.
async function ready(override?: Override) {
  const db = open(override);
  await db.init();
  const before = bridge.transcript().length;
  return { db, sent: () => bridge.transcript().slice(before) };
}

const path = `${DATA_DIR}/zentic-desk.db`;

describe("initialisation", () => {
  it("opens, listens, checks the engine, reads the status, sets up the writer, then is ready", async () => {
    const db = open();
    expect(db.nativeHandle).toBe(-1);
    const initialized = vi.fn();
    db.registerListener({ initialized });
    await db.init();
    expect(bridge.transcript()).toEqual([
      `plugin:path|join {"paths":["${DATA_DIR}","zentic-desk.db"]}`,
      `OpenDatabase ${path}`,
      `plugin:event|listen {"event":"table-updates:${EVENT_KEY}"}`,
      `plugin:event|listen {"event":"sync-status:${EVENT_KEY}"}`,
      "AcquireConnection read",
      "ExecuteSql 2 SELECT ostrel_core_version() as version",
      "CloseHandle 2",
      `GetSyncStatus ${DB_HANDLE}`,
      "AcquireConnection write",
      "ExecuteSql 3 PRAGMA RECURSIVE_TRIGGERS=TRUE",
      "CloseHandle 3",
      "AcquireConnection write",
      "ExecuteSql 4 SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE '__ot_temp_trigger_%'",
      "CloseHandle 4",
    ]);
    expect(bridge.calls[1].args.command).toEqual({
      OpenDatabase: { name: path, schema: JSON.parse(JSON.stringify(appSchema)) },
    });
    expect(db.nativeHandle).toBe(DB_HANDLE);
    expect(db.adapter.name).toBe(path);
    expect(initialized).toHaveBeenCalledTimes(1);
  });

  it("getDatabase gives one object and opens once", async () => {
    // Imported on real timers: the module loader may wait on a timer of its own.
    vi.useRealTimers();
    vi.resetModules();
    const { getDatabase } = await import("./database");
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    bridge = installFakeBridge();
    const db = getDatabase();
    expect(getDatabase()).toBe(db);
    await db.init();
    await getDatabase().init();
    expect(bridge.transcript().filter((line) => line.startsWith("OpenDatabase"))).toEqual([`OpenDatabase ${path}`]);
    expect(bridge.commands()).toContain("plugin:path|resolve_directory");
  });

  it("a failed open rejects init and every statement with the bridge's text, and sends nothing more", async () => {
    const refusal = "SQLite: Could not open database /nowhere/zentic-desk.db failed with SQLITE_CANTOPEN";
    const db = open((variant) => {
      if (variant === "OpenDatabase") throw refusal;
    });
    await expect(db.init()).rejects.toBe(refusal);
    const sent = bridge.calls.length;
    await expect(db.init()).rejects.toBe(refusal);
    await expect(db.getAll("SELECT 1")).rejects.toBe(refusal);
    await expect(db.execute("DELETE FROM orders")).rejects.toBe(refusal);
    await expect(db.writeTransaction(async () => 1)).rejects.toBe(refusal);
    expect(bridge.calls.length).toBe(sent);
  });

  it.each([
    ["0.5.2", null],
    ["0.5.2/9f3c1", null],
    ["0.5.17", null],
    ["0.6.0", "Unsupported ostrel extension version. Need >=0.5.2 <0.6.0, got: 0.6.0"],
    ["0.5.1", "Unsupported ostrel extension version. Need >=0.5.2 <0.6.0, got: 0.5.1"],
    ["1.5.2", "Unsupported ostrel extension version. Need >=0.5.2 <0.6.0, got: 1.5.2"],
  ])("engine version %s", async (version, failure) => {
    const db = open(undefined, version);
    if (failure === null) await expect(db.init()).resolves.toBeUndefined();
    else await expect(db.init()).rejects.toThrow(failure);
  });

  it("a missing engine fails with the statement's text", async () => {
    const db = open((variant, p) => {
      if (variant === "ExecuteSql" && p.sql.includes("ostrel_core_version"))
        throw "SQLite: no such function: ostrel_core_version";
    });
    await expect(db.init()).rejects.toThrow(
      "The ostrel extension is not loaded correctly. Details: SQLite: no such function: ostrel_core_version",
    );
  });

  it("status events before the status reply each notify, and the reply notifies once more", async () => {
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    const db = open((variant) => {
      if (variant === "GetSyncStatus")
        return held.then(() => ({ SyncStatus: { core: { connected: false, connecting: true }, dataFlow: {} } }));
    });
    const seen: [boolean, boolean][] = [];
    db.registerListener({ statusChanged: (s: SyncStatus) => seen.push([s.connected, s.connecting]) });
    await vi.waitFor(() => expect(bridge.transcript().at(-1)).toBe(`GetSyncStatus ${DB_HANDLE}`));
    bridge.emit(`sync-status:${EVENT_KEY}`, { core: { connected: true, connecting: false }, dataFlow: {} });
    bridge.emit(`sync-status:${EVENT_KEY}`, { core: { connected: true, connecting: false }, dataFlow: {} });
    release();
    await db.init();
    expect(seen).toEqual([
      [true, false],
      [true, false],
      [false, true],
    ]);
    expect(db.connecting).toBe(true);
  });
});

describe("table changes", () => {
  it("reach a watcher of the synchronised tables by their data tables' names, until it is removed", async () => {
    const { db } = await ready();
    const heard: string[] = [];
    const remove = db.onTablesChanged(["tenants", "stores"], () => heard.push("tenants or stores"));
    bridge.emit(`table-updates:${EVENT_KEY}`, ["ot_data__products", "ot_crud"]);
    bridge.emit(`table-updates:${EVENT_KEY}`, ["tenants"]);
    bridge.emit(`table-updates:${EVENT_KEY}`, ["ot_data__orders", "ot_data__stores", "ot_data__tenants"]);
    expect(heard).toEqual(["tenants or stores"]);
    remove();
    bridge.emit(`table-updates:${EVENT_KEY}`, ["ot_data__stores"]);
    expect(heard).toEqual(["tenants or stores"]);
  });
});

describe("statements", () => {
  it("each runs on its own lease: read for queries, write for execute; params default to an empty list", async () => {
    const { db, sent } = await ready();
    await db.getAll("SELECT 1");
    await db.execute("DELETE FROM local_held_sales WHERE id = ?", ["h-1"]);
    expect(sent()).toEqual([
      "AcquireConnection read",
      "ExecuteSql 5 SELECT 1",
      "CloseHandle 5",
      "AcquireConnection write",
      'ExecuteSql 6 DELETE FROM local_held_sales WHERE id = ? ["h-1"]',
      "CloseHandle 6",
    ]);
    expect(bridge.openLeases().size).toBe(0);
  });

  it("rows pair names with cells; a repeated name keeps the later cell; undefined parameters go as null", async () => {
    const { db } = await ready((variant, p) => {
      if (variant === "ExecuteSql" && p.sql.startsWith("SELECT a")) {
        return result(
          ["a", "b", "a"],
          [
            [1, "x", 2],
            [3, null, [0, 255]],
          ],
          { last_insert_rowid: 9, changes: 1 },
        );
      }
    });
    const set = await db.execute("SELECT a, b, a FROM t WHERE c = ? AND d = ?", [undefined, 4.5]);
    expect(set.array).toEqual([
      { a: 2, b: "x" },
      { a: [0, 255], b: null },
    ]);
    expect(set.array).toBe(set.array);
    expect([set.insertId, set.rowsAffected, set.rows.length, set.rows.item(1)]).toEqual([
      9,
      1,
      2,
      { a: [0, 255], b: null },
    ]);
    expect([...set]).toEqual(set.rows._array);
    expect(bridge.calls.at(-2)!.wire).toContain('"params":[null,4.5]');
  });

  it("get fails on no rows, getOptional gives null, and a failing statement still gives its lease back", async () => {
    const { db, sent } = await ready((variant, p) => {
      if (variant === "ExecuteSql" && p.sql === "SELEC") throw 'SQLite: near "SELEC": syntax error';
    });
    await expect(db.get("SELECT 1")).rejects.toThrow("Result set is empty");
    await expect(db.getOptional("SELECT 1")).resolves.toBeNull();
    await expect(db.getAll("SELEC")).rejects.toBe('SQLite: near "SELEC": syntax error');
    expect(sent().filter((l) => l.startsWith("CloseHandle"))).toHaveLength(3);
    expect(bridge.openLeases().size).toBe(0);
  });

  it("connect is refused", async () => {
    const { db } = await ready();
    await expect(db.connect()).rejects.toThrow("synchronisation is connected on the native side");
  });
});

describe("writeTransaction", () => {
  type Case = [string, Override, (tx: any) => Promise<unknown>, string[], unknown];
  const insert = (tx: any) => tx.execute("INSERT INTO orders (id) VALUES (?)", ["o-1"]);
  const failOn =
    (sql: string, text: string): Override =>
    (variant, p) => {
      if (variant === "ExecuteSql" && p.sql === sql) throw text;
    };
  const cases: Case[] = [
    [
      "commits fn's statements",
      () => undefined,
      async (tx) => (await insert(tx), "sold"),
      [
        "AcquireConnection write 120s",
        "ExecuteSql 5 BEGIN IMMEDIATE",
        'ExecuteSql 5 INSERT INTO orders (id) VALUES (?) ["o-1"]',
        "ExecuteSql 5 COMMIT",
        "CloseHandle 5",
      ],
      { value: "sold" },
    ],
    [
      "rolls back when fn fails after an insert, passing fn's error on",
      failOn("ROLLBACK", "rollback failed"),
      async (tx) => {
        await insert(tx);
        throw new Error("line 2 is bad");
      },
      [
        "AcquireConnection write 120s",
        "ExecuteSql 5 BEGIN IMMEDIATE",
        'ExecuteSql 5 INSERT INTO orders (id) VALUES (?) ["o-1"]',
        "ExecuteSql 5 ROLLBACK",
        "CloseHandle 5",
      ],
      { error: "line 2 is bad" },
    ],
    [
      "rolls back after a failed COMMIT and passes the COMMIT's error on",
      failOn("COMMIT", "SQLite: database is locked"),
      insert,
      [
        "AcquireConnection write 120s",
        "ExecuteSql 5 BEGIN IMMEDIATE",
        'ExecuteSql 5 INSERT INTO orders (id) VALUES (?) ["o-1"]',
        "ExecuteSql 5 COMMIT",
        "ExecuteSql 5 ROLLBACK",
        "CloseHandle 5",
      ],
      { error: "SQLite: database is locked" },
    ],
    [
      "rolls back when BEGIN fails",
      failOn("BEGIN IMMEDIATE", "SQLite: cannot start a transaction within a transaction"),
      insert,
      ["AcquireConnection write 120s", "ExecuteSql 5 BEGIN IMMEDIATE", "ExecuteSql 5 ROLLBACK", "CloseHandle 5"],
      { error: "SQLite: cannot start a transaction within a transaction" },
    ],
    [
      "sends no BEGIN when the writer is not granted in time",
      (variant, p) => {
        if (variant === "AcquireConnection" && p.timeout === 120) throw "Could not obtain connection within timeout";
      },
      insert,
      ["AcquireConnection write 120s"],
      { error: "Could not obtain connection within timeout" },
    ],
    [
      "acts once when fn commits itself",
      () => undefined,
      async (tx) => {
        await tx.commit();
        await tx.rollback();
        await tx.commit();
        return 1;
      },
      ["AcquireConnection write 120s", "ExecuteSql 5 BEGIN IMMEDIATE", "ExecuteSql 5 COMMIT", "CloseHandle 5"],
      { value: 1 },
    ],
    [
      "acts once when fn rolls back and then fails",
      () => undefined,
      async (tx) => {
        await tx.rollback();
        throw new Error("cancelled");
      },
      ["AcquireConnection write 120s", "ExecuteSql 5 BEGIN IMMEDIATE", "ExecuteSql 5 ROLLBACK", "CloseHandle 5"],
      { error: "cancelled" },
    ],
  ];

  it.each(cases)("%s", async (_name, override, fn, expected, outcome) => {
    const { db, sent } = await ready(override);
    const run = db.writeTransaction(fn);
    if ("value" in (outcome as object)) await expect(run).resolves.toBe((outcome as { value: unknown }).value);
    else {
      const error = (outcome as { error: string }).error;
      await run.then(
        () => expect.fail("the transaction succeeded"),
        (e) => expect(e instanceof Error ? e.message : e).toBe(error),
      );
    }
    expect(sent()).toEqual(expected);
    expect(bridge.openLeases().size).toBe(0);
  });

  const closeFails: Override = (variant) => {
    if (variant === "CloseHandle") throw "Handle 5 is not valid for the caller.";
  };

  it("succeeds, and logs, when the writer cannot be given back after a COMMIT", async () => {
    const { db } = await ready();
    bridge.setOverride(closeFails);
    await expect(db.writeTransaction(async (tx) => (await insert(tx), "sold"))).resolves.toBe("sold");
    expect(logged).toEqual([
      ["[Ostrel]: Could not release the writer after a committed transaction", "Handle 5 is not valid for the caller."],
    ]);
  });

  it("fails when the writer cannot be given back after a rollback", async () => {
    const { db } = await ready();
    bridge.setOverride(closeFails);
    await expect(
      db.writeTransaction(async () => {
        throw new Error("bad");
      }),
    ).rejects.toBe("Handle 5 is not valid for the caller.");
  });

  it.each([
    [0, "AcquireConnection write"],
    [1500, "AcquireConnection write 1.5s"],
  ])("timeoutMs %i", async (timeoutMs, lease) => {
    const { db, sent } = await ready();
    await db.writeTransaction(async () => null, timeoutMs);
    expect(sent()[0]).toBe(lease);
  });
});

describe("trigger clean-up", () => {
  const id = "0123456789abcdef0123456789abcdef_1_2";
  const claimed = "ffffffffffffffffffffffffffffffff_9_9";
  const listing =
    (names: string[]): Override =>
    (variant, p) => {
      if (variant === "ExecuteSql" && p.sql.startsWith("SELECT name FROM sqlite_master"))
        return result(
          ["name"],
          names.map((n) => [n]),
        );
    };

  it("drops the unclaimed triggers, quoted, then their table, and leaves claimed ids alone", async () => {
    const { db, sent } = await ready();
    bridge.setOverride(
      listing([
        `__ot_temp_trigger_insert__diff "x"__${id}`,
        `__OT_TEMP_TRIGGER_DELETE__diff "x"__${id}`,
        `__ot_temp_trigger_update__other__${claimed}`,
        "__ot_temp_trigger_insert__short__0123456789abcdef",
        `__ot_temp_trigger_truncate__t__${id}`,
      ]),
    );
    db.triggerManager.claims.claim(claimed);
    await db.triggerManager.cleanupResources();
    expect(sent().filter((l) => l.includes("DROP"))).toEqual([
      `ExecuteSql 5 DROP TRIGGER IF EXISTS "__ot_temp_trigger_insert__diff ""x""__${id}"`,
      `ExecuteSql 5 DROP TRIGGER IF EXISTS "__OT_TEMP_TRIGGER_DELETE__diff ""x""__${id}"`,
      `ExecuteSql 5 DROP TABLE IF EXISTS "diff ""x"""`,
    ]);
    expect(logged).toEqual([[`[Ostrel]: Clearing resources for trigger ${id} with table diff "x"`]]);
  });

  it("runs every 120 s on the writer, and a failed run is logged and tried again", async () => {
    const { sent } = await ready();
    bridge.setOverride((variant) => {
      if (variant === "AcquireConnection") throw "Could not obtain connection";
    });
    await vi.advanceTimersByTimeAsync(119_999);
    expect(sent()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(sent()).toEqual(["AcquireConnection write"]);
    expect(logged).toEqual([
      ["[Ostrel]: Caught error while attempting to cleanup triggers", "Could not obtain connection"],
    ]);
    bridge.setOverride(() => undefined);
    await vi.advanceTimersByTimeAsync(120_000);
    expect(sent().slice(1)).toEqual([
      "AcquireConnection write",
      "ExecuteSql 5 SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE '__ot_temp_trigger_%'",
      "CloseHandle 5",
    ]);
  });
});
