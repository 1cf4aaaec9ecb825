// Today's figures and the frame's reads, on a scripted database, with the clock of a till in Nairobi.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { scriptedDatabase } from "../../testing/fakeDatabase";
import {
  localMidnightIso,
  readStores,
  readTenant,
  readTodayStats,
  TODAY_SALES_SQL,
  UNPAID_CREDIT_SQL,
} from "./tillData";

const zone = process.env.TZ;
beforeAll(() => {
  process.env.TZ = "Africa/Nairobi";
});
afterAll(() => {
  process.env.TZ = zone;
});

describe("local midnight as the text synced_at is compared with", () => {
  it.each([
    ["2026-12-16T10:30:00.000+03:00", "2026-12-15T21:00:00.000Z"],
    ["2026-12-16T00:00:00.000+03:00", "2026-12-15T21:00:00.000Z"],
    ["2026-12-15T23:59:59.999+03:00", "2026-12-14T21:00:00.000Z"],
    // A UTC date that is already the next day in Nairobi.
    ["2026-12-31T21:30:00.000Z", "2026-12-31T21:00:00.000Z"],
  ])("at %s", (now, midnight) => {
    expect(new Date(now).getTimezoneOffset()).toBe(-180);
    expect(localMidnightIso(new Date(now))).toBe(midnight);
  });
});

describe("today's figures", () => {
  it("sum this store's completed sales since midnight and its unpaid credit of any day", async () => {
    const { db, calls } = scriptedDatabase([
      ["synced_at >= ?", () => [{ total: 11188 }]],
      ["payment_status = 'pending'", () => [{ total: 12301.5, cnt: 11 }]],
    ]);
    const stats = await readTodayStats(db, 1, 2, new Date("2026-12-16T10:30:00.000+03:00"));
    expect(stats).toEqual({ salesTotal: 11188, unpaidCreditCount: 11, unpaidCreditTotal: 12301.5 });
    expect(calls).toEqual([
      { sql: TODAY_SALES_SQL, params: [1, 2, "2026-12-15T21:00:00.000Z"] },
      { sql: UNPAID_CREDIT_SQL, params: [1, 2] },
    ]);
  });

  it("give 0 for sums over no rows", async () => {
    const { db } = scriptedDatabase([
      ["synced_at >= ?", () => [{ total: null }]],
      ["payment_status = 'pending'", () => [{ total: null, cnt: 0 }]],
    ]);
    expect(await readTodayStats(db, 1, 2)).toEqual({ salesTotal: 0, unpaidCreditCount: 0, unpaidCreditTotal: 0 });
  });
});

describe("the tenant's data", () => {
  it("reads the row by the id as text and the stores by the id as held, with numeric store ids", async () => {
    const { db, calls } = scriptedDatabase([
      ["FROM tenants", () => [{ name: "Nyota Duka", receipt_header: "Karibu", receipt_footer: null }]],
      [
        "FROM stores",
        () => [
          { id: "3", name: "Kilele" },
          { id: "4", name: "Mto" },
        ],
      ],
    ]);
    expect(await readTenant(db, 1)).toEqual({ name: "Nyota Duka", receipt_header: "Karibu", receipt_footer: null });
    expect(await readStores(db, 1)).toEqual([
      { id: 3, name: "Kilele" },
      { id: 4, name: "Mto" },
    ]);
    expect(calls.map((c) => c.params)).toEqual([["1"], [1]]);
  });

  it("a tenant the till does not have yet is none", async () => {
    const { db } = scriptedDatabase([["FROM tenants", () => []]]);
    expect(await readTenant(db, 9)).toBeNull();
  });
});
