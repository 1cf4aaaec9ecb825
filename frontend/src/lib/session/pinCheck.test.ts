// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { scriptedDatabase } from "../../testing/fakeDatabase";
import { hashOf, installFakeTill, usersRules, type FakeTill, type UserRow } from "../../testing/fakeTill";

const USERS: UserRow[] = [
  { id: 7, phone: "0711000202", name: "Zawadi", role: "cashier", pin_hash: hashOf("1111"), status: "active" },
  { id: 5, phone: "0711000201", name: "Baraka", role: "manager", pin_hash: hashOf("1357"), status: "active" },
  { id: 2, phone: "0711000100", name: "Achieng", role: "owner", pin_hash: hashOf("2580"), status: "active" },
  { id: 8, phone: "0711000204", name: "Omondi", role: "cashier", pin_hash: hashOf("3333"), status: "inactive" },
  { id: 9, phone: "0711000304", name: "Imani", role: "cashier", pin_hash: "", status: "active" },
  { id: 10, phone: "0711000305", name: "Nuru", role: "cashier", pin_hash: null, status: "active" },
];

let till: FakeTill;
// Fresh modules each time: the database object and anything the module keeps start over.
async function services() {
  vi.resetModules();
  const { getDatabase } = await import("../db");
  return { ...(await import("./pinCheck")), db: getDatabase() };
}
type Services = Awaited<ReturnType<typeof services>>;
beforeEach(() => {
  localStorage.clear();
  till = installFakeTill({ users: USERS });
});
afterEach(() => {
  till.uninstall();
  vi.useRealTimers();
});

// The statements on the users table, without the lease each ran on.
const usersQueries = () =>
  till
    .transcript()
    .filter((line) => line.includes("FROM users"))
    .map((line) => line.replace(/^ExecuteSql \d+ /, ""));

describe("the three forms send their statement and check the PIN natively", () => {
  it.each([
    [
      "verifyUserById",
      (s: Services) => s.verifyUserById(s.db, 7, "1111"),
      `SELECT id, phone, name, role, pin_hash FROM users WHERE id = ? AND role IN (?, ?, ?) AND status = 'active' [7,"cashier","manager","owner"]`,
      { userId: 7, role: "cashier", name: "Zawadi", valid: true },
    ],
    [
      "verifyCashierByPhone",
      (s: Services) => s.verifyCashierByPhone(s.db, "0711000201", "0000"),
      `SELECT id, phone, name, role, pin_hash FROM users WHERE phone = ? AND role IN (?, ?, ?) AND status = 'active' ["0711000201","cashier","manager","owner"]`,
      { userId: 5, role: "manager", name: "Baraka", valid: false },
    ],
    [
      "verifyManagerByPhone",
      (s: Services) => s.verifyManagerByPhone(s.db, "0711000100", "2580"),
      `SELECT id, phone, name, role, pin_hash FROM users WHERE phone = ? AND role IN (?, ?) AND status = 'active' ["0711000100","manager","owner"]`,
      { managerId: 2, name: "Achieng", valid: true },
    ],
  ])("%s", async (_name, call, statement, expected) => {
    const s = await services();
    expect(await call(s)).toEqual(expected);
    expect(usersQueries()).toEqual([statement]);
    expect(till.native()).toHaveLength(1);
    expect(till.native()[0]).toMatch(/^verify_manager_pin \{"pin":"[0-9]+","storedHash":"salt:[0-9]+"\}$/);
  });
});

it.each([
  ["a cashier's phone for a manager's check", (s: Services) => s.verifyManagerByPhone(s.db, "0711000202", "1111")],
  ["an inactive user", (s: Services) => s.verifyUserById(s.db, 8, "3333")],
  ["no such user", (s: Services) => s.verifyUserById(s.db, 99, "1111")],
  ["the phone with blanks", (s: Services) => s.verifyCashierByPhone(s.db, "0711 000 202", "1111")],
  ["an empty PIN hash", (s: Services) => s.verifyUserById(s.db, 9, "1111")],
  ["a null PIN hash", (s: Services) => s.verifyUserById(s.db, 10, "1111")],
])("%s yields null with no native call", async (_case, call) => {
  const s = await services();
  expect(await call(s)).toBeNull();
  expect(till.native()).toEqual([]);
});

it("reads the users of the database it is given, not the page's", async () => {
  const s = await services();
  const given = scriptedDatabase(usersRules([{ ...USERS[0], pin_hash: hashOf("4444") }]));
  expect(await s.verifyUserById(given.db, 7, "4444")).toEqual({
    userId: 7,
    role: "cashier",
    name: "Zawadi",
    valid: true,
  });
  expect(given.calls).toHaveLength(1);
  expect(usersQueries()).toEqual([]);
});

it("a failing native check rejects with its text", async () => {
  const s = await services();
  till.failCommand("verify_manager_pin", "boom");
  await expect(s.verifyUserById(s.db, 7, "1111")).rejects.toBe("boom");
});

describe("wrong PINs in a row", () => {
  const T0 = Date.UTC(2026, 11, 16, 9, 0, 0);
  const locked = (seconds: number) => `Too many wrong PINs. Try again in ${seconds} seconds.`;
  type Step = [at: number, who: "cashier" | "manager", pin: "right" | "wrong", outcome: boolean | string];
  const PINS = { cashier: ["1111", 7], manager: ["1357", 5] } as const;

  // Each step: the time after T0 in ms, whose PIN, right or wrong, and the outcome (valid, or the
  // refusal's text). The module is loaded afresh before every step, as a reload of the page would.
  it.each<[string, Step[]]>([
    [
      "four wrong PINs refuse nothing",
      [
        [0, "cashier", "wrong", false],
        [1, "cashier", "wrong", false],
        [2, "cashier", "wrong", false],
        [3, "cashier", "wrong", false],
        [4, "cashier", "right", true],
      ],
    ],
    [
      "the fifth wrong PIN refuses the next try for 30 s, the right PIN included",
      [
        [0, "cashier", "wrong", false],
        [0, "cashier", "wrong", false],
        [0, "cashier", "wrong", false],
        [0, "cashier", "wrong", false],
        [0, "cashier", "wrong", false],
        [1, "cashier", "right", locked(30)],
        [29_001, "cashier", "right", locked(1)],
        [30_000, "cashier", "right", true],
      ],
    ],
    [
      "each further wrong PIN doubles the wait",
      [
        [0, "cashier", "wrong", false],
        [0, "cashier", "wrong", false],
        [0, "cashier", "wrong", false],
        [0, "cashier", "wrong", false],
        [0, "cashier", "wrong", false],
        [30_000, "cashier", "wrong", false],
        [30_000, "cashier", "right", locked(60)],
        [90_000, "cashier", "wrong", false],
        [90_500, "cashier", "wrong", locked(120)],
      ],
    ],
    [
      "a right PIN clears the count",
      [
        [0, "cashier", "wrong", false],
        [0, "cashier", "wrong", false],
        [0, "cashier", "wrong", false],
        [0, "cashier", "wrong", false],
        [0, "cashier", "right", true],
        [0, "cashier", "wrong", false],
        [0, "cashier", "wrong", false],
        [0, "cashier", "wrong", false],
        [0, "cashier", "wrong", false],
        [0, "cashier", "right", true],
      ],
    ],
    [
      "the count is each user's own",
      [
        [0, "cashier", "wrong", false],
        [0, "cashier", "wrong", false],
        [0, "cashier", "wrong", false],
        [0, "cashier", "wrong", false],
        [0, "cashier", "wrong", false],
        [0, "manager", "wrong", false],
        [0, "manager", "right", true],
        [0, "cashier", "right", locked(30)],
      ],
    ],
  ])("%s", async (_case, steps) => {
    for (const [at, who, pin, outcome] of steps) {
      vi.useFakeTimers({ toFake: ["Date"] });
      vi.setSystemTime(T0 + at);
      const s = await services();
      const [right, id] = PINS[who];
      const before = till.native().length;
      const check = s.verifyUserById(s.db, id, pin === "right" ? right : "0000");
      if (typeof outcome === "string") {
        await expect(check).rejects.toThrow(outcome);
        expect(till.native()).toHaveLength(before);
      } else {
        expect((await check)?.valid).toBe(outcome);
      }
      vi.useRealTimers();
    }
  });

  it("the waits double up to 15 minutes, whichever form found the user", async () => {
    // Wrong PINs one after another, by phone and by id in turn (the same row, so the same count);
    // each refusal is noted and waited out before the next wrong PIN.
    const waits: number[] = [];
    let now = T0;
    for (let wrong = 0; wrong < 12;) {
      vi.useFakeTimers({ toFake: ["Date"] });
      vi.setSystemTime(now);
      const s = await services();
      const check = wrong % 2 ? s.verifyCashierByPhone(s.db, "0711000201", "0") : s.verifyUserById(s.db, 5, "0");
      const refused = await check.then(
        () => 0,
        (error: Error) => Number(/in (\d+) seconds/.exec(error.message)![1]),
      );
      vi.useRealTimers();
      if (refused === 0) {
        wrong++;
        continue;
      }
      waits.push(refused);
      now += refused * 1000;
    }
    // Refusals follow the fifth to the eleventh wrong PIN; the twelfth is the last step.
    expect(waits).toEqual([30, 60, 120, 240, 480, 900, 900]);
  });
});
