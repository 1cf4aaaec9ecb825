// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeTill, type FakeTill } from "../../testing/fakeTill";
import { OFFLINE } from "../../testing/fakeHttp";
import { UPDATE_BUCKET_URL } from "../config";
import { getTerminalId, getTerminalName, setTerminalName, TERMINAL_ID_KEY, TERMINAL_NAME_KEY } from "./terminal";
import { checkForUpdate, installerFileName, isNewerVersion } from "./update";

beforeEach(() => localStorage.clear());

describe("the terminal id", () => {
  it.each([
    ["absent", null],
    ["empty", ""],
  ])("is made and stored once when %s", (_case, stored) => {
    if (stored !== null) localStorage.setItem(TERMINAL_ID_KEY, stored);
    const id = getTerminalId();
    expect(id).toMatch(/^till-[0-9a-f]{8}$/);
    expect(localStorage.getItem(TERMINAL_ID_KEY)).toBe(id);
    expect(getTerminalId()).toBe(id);
  });

  it("keeps a stored one", () => {
    localStorage.setItem(TERMINAL_ID_KEY, "till-0a0a0001");
    expect(getTerminalId()).toBe("till-0a0a0001");
  });

  it("differs from till to till", () => {
    const first = getTerminalId();
    localStorage.clear();
    expect(getTerminalId()).not.toBe(first);
  });
});

it.each([
  ["  Front Counter  ", "Front Counter"],
  ["\tBack\u00a0Room\n", "Back\u00a0Room"],
  ["Kilele 2", "Kilele 2"],
])("the till name %j is stored as %j", (typed, stored) => {
  expect(getTerminalName()).toBeNull();
  expect(setTerminalName(typed)).toBe(stored);
  expect(localStorage.getItem(TERMINAL_NAME_KEY)).toBe(stored);
  expect(getTerminalName()).toBe(stored);
});

it.each([
  ["0.1.10", "0.1.9", true],
  ["0.2", "0.1.10", true],
  ["2", "1.9.9", true],
  ["1.x.0", "0.9.9", true],
  ["0.1.11", "0.1.10", true],
  ["1..1", "1.0.0", true],
  ["1.2", "1.2.0", false],
  ["1.2.0.1", "1.2.0", false],
  ["1.x.0", "1.2.0", false],
  ["v0.2.0", "0.1.10", false],
  ["0.1.9", "0.1.10", false],
  ["0.1.10", "0.1.10", false],
  ["1.2.0", "1.x.0", false],
  ["", "0.0.1", false],
  ["0.0.1", "", true],
])("isNewerVersion(%j, %j) is %s", (candidate, current, newer) => {
  expect(isNewerVersion(candidate, current)).toBe(newer);
});

it.each([
  ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15", "QuorvelTill.dmg"],
  ["something MAC something", "QuorvelTill.dmg"],
  ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", "QuorvelTill-Setup.exe"],
  ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "QuorvelTill-Setup.exe"],
])("the installer for %j is %s", (agent, file) => {
  expect(installerFileName(agent)).toBe(file);
});

describe("checkForUpdate", () => {
  let till: FakeTill;
  afterEach(() => till.uninstall());
  const json = (value: unknown) => ({ status: 200, body: JSON.stringify(value) });

  it.each([
    ["404", { status: 404, body: '{"version":"9.9.9"}' }, "0.1.10", null],
    ["offline", { status: OFFLINE, body: "error sending request" }, "0.1.10", null],
    ["not JSON", { status: 200, body: "<html>" }, "0.1.10", null],
    ["a numeric version", json({ version: 2 }), "0.1.10", null],
    ["an equal version", json({ version: "0.1.10" }), "0.1.10", null],
    ["an older version", json({ version: "0.1.9" }), "0.1.10", null],
    [
      "a newer version",
      json({ version: "0.1.11" }),
      "0.1.10",
      {
        currentVersion: "0.1.10",
        latestVersion: "0.1.11",
        downloadUrl: `${UPDATE_BUCKET_URL}/latest/${installerFileName(navigator.userAgent)}`,
      },
    ],
  ])("answered %s", async (_case, reply, running, expected) => {
    till = installFakeTill({ replies: [reply], version: running });
    expect(await checkForUpdate()).toEqual(expected);
    expect(till.sent.map((s) => `${s.method} ${s.url}`)).toEqual([`GET ${UPDATE_BUCKET_URL}/latest/version.json`]);
  });

  it("offers nothing when the version command fails, and asks the bucket nothing", async () => {
    till = installFakeTill({ replies: [json({ version: "9.0.0" })] });
    till.failCommand("plugin:app|version", "Command plugin:app|version not allowed by ACL");
    expect(await checkForUpdate()).toBeNull();
    expect(till.sent).toEqual([]);
  });
});
