// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { hashOf, installFakeTill, type FakeTill } from "../testing/fakeTill";
import type { Reply } from "../testing/fakeHttp";
import { OFFLINE_SESSION_KEY, type OfflineSession } from "../lib/session/offlineSession";
import {
  activeStoreId,
  canSelectStore,
  chooseScreen,
  initialState,
  reduce,
  type Action,
  type Connection,
  type SessionState,
} from "./session";

const user = { id: 7, name: "Zawadi", role: "cashier", store: { id: 1 } };
const saved: OfflineSession = {
  payloadToken: "old",
  user: { id: 7, name: "Zawadi", store: null },
  storeId: 4,
  savedAt: 1,
};
const at = (connection: Connection, patch: Partial<SessionState> = {}): SessionState => ({
  ...initialState({ terminalName: "Front", offered: saved }),
  connection,
  ...patch,
});

describe("the connection state", () => {
  const every: Connection[] = ["idle", "logging-in", "connecting", "connected", "error"];
  // [action, the states it moves from, the state it moves to]; from any other state it changes nothing.
  it.each<[string, Action, Connection[], Connection]>([
    ["sign-in submitted", { type: "signInSubmitted" }, ["idle", "error", "connected"], "logging-in"],
    ["sign-in reply", { type: "signInReplied", token: "t", user }, ["logging-in"], "connecting"],
    ["online sign-in failure", { type: "signInFailed", message: "m" }, ["logging-in", "connecting"], "error"],
    ["resume submitted", { type: "resumeSubmitted" }, ["idle", "error", "connected"], "logging-in"],
    ["resume: PIN wrong or no such user", { type: "resumeRejected" }, ["logging-in"], "idle"],
    ["resume: PIN right", { type: "resumeAccepted", session: saved }, ["logging-in"], "connecting"],
    ["resume: connectSync done", { type: "resumeConnected" }, ["connecting"], "connected"],
    ["resume failure", { type: "resumeFailed", message: "m" }, ["logging-in", "connecting"], "idle"],
    ["connected status", { type: "syncStatus", connected: true }, every, "connected"],
    ["logout completed", { type: "loggedOut" }, every, "idle"],
  ])("%s", (_event, action, from, to) => {
    for (const state of every) {
      expect([state, reduce(at(state), action).connection]).toEqual([state, from.includes(state) ? to : state]);
    }
  });

  it("a status that is not connected changes nothing", () => {
    for (const state of every) expect(reduce(at(state), { type: "syncStatus", connected: false })).toEqual(at(state));
  });

  it.each<[string, SessionState, Action, Partial<SessionState>]>([
    [
      "a sign-in clears its error",
      at("error", { signInError: "x" }),
      { type: "signInSubmitted" },
      { signInError: null },
    ],
    [
      "a sign-in reply holds the token and user and drops the override",
      at("logging-in", { storeOverride: 4 }),
      { type: "signInReplied", token: "t", user },
      { token: "t", user, storeOverride: null },
    ],
    [
      "a failed sign-in keeps what it took",
      at("connecting", { token: "t", user }),
      { type: "signInFailed", message: "m" },
      { token: "t", user, signInError: "m" },
    ],
    [
      "a resume takes the saved token, user and store",
      at("logging-in"),
      { type: "resumeAccepted", session: saved },
      { token: "old", user: saved.user, storeOverride: 4 },
    ],
    [
      "a wrong resume PIN",
      at("logging-in", { resumeError: null }),
      { type: "resumeRejected" },
      { resumeError: "Incorrect PIN" },
    ],
    [
      "logout forgets the user, store and secrets but keeps the phone, e-mail and error",
      at("connected", {
        user,
        storeOverride: 2,
        phone: "0711",
        pin: "1111",
        email: "a@b",
        password: "pw",
        signInError: "s",
      }),
      { type: "loggedOut" },
      {
        user: null,
        storeOverride: null,
        offered: null,
        phone: "0711",
        pin: "",
        email: "a@b",
        password: "",
        signInError: "s",
      },
    ],
    [
      "a different account",
      at("idle", { resumePin: "12", resumeError: "Incorrect PIN" }),
      { type: "differentAccount" },
      { offered: null, resumePin: "", resumeError: null },
    ],
    [
      "a switch that fails",
      at("connected", { switching: true }),
      { type: "switchFailed", message: "m" },
      { signInError: "m", switching: true, connection: "connected" },
    ],
  ])("%s", (_case, state, action, expected) => {
    expect(reduce(state, action)).toMatchObject(expected);
  });
});

it.each<[string, Partial<SessionState>, string]>([
  ["no name", { terminalName: null, connection: "connected", user, token: "t" }, "naming"],
  ["an empty name", { terminalName: "" }, "naming"],
  ["connected with user and token", { connection: "connected", user, token: "t" }, "till"],
  ["connected without a token", { connection: "connected", user, token: null }, "welcome"],
  ["connected without a user", { connection: "connected", user: null, token: "t", offered: null }, "sign-in"],
  ["connecting with user and token", { connection: "connecting", user, token: "t" }, "welcome"],
  ["a saved sign-in offered", { connection: "idle" }, "welcome"],
  ["none offered", { offered: null }, "sign-in"],
])("the screen with %s", (_case, patch, screen) => {
  expect(chooseScreen(at("idle", patch))).toBe(screen);
});

it.each<[string, SessionState["user"], number | null, number | string | null, boolean]>([
  ["a fixed store object", { id: 1, store: { id: 3 } }, 9, 3, false],
  ["a bare store id", { id: 1, store: "5" }, 9, "5", false],
  ["no fixed store", { id: 1, store: null }, 9, 9, true],
  ["no store member", { id: 1 }, null, null, true],
])("the active store for %s", (_case, u, override, active, selectable) => {
  const state = at("connected", { user: u, storeOverride: override });
  expect([activeStoreId(state), canSelectStore(state)]).toEqual([active, selectable]);
});

describe("the forms with the services", () => {
  let till: FakeTill;
  beforeEach(() => localStorage.clear());
  afterEach(() => till.uninstall());
  const json = (status: number, value: unknown): Reply => ({ status, body: JSON.stringify(value) });

  // Runs a form against the fake till, holding the state as React would, and gives the states it went
  // through.
  async function run(
    start: SessionState,
    form: "signIn" | "resume",
    during?: (state: () => SessionState, dispatch: (a: Action) => void) => void,
  ) {
    vi.resetModules();
    const flows = await import("./flows");
    const db = (await import("../lib/db")).getDatabase();
    let state = start;
    const seen: Connection[] = [];
    const dispatch = (action: Action) => {
      state = reduce(state, action);
      if (seen.at(-1) !== state.connection) seen.push(state.connection);
    };
    during?.(() => state, dispatch);
    await (form === "signIn" ? flows.submitSignIn(db, state, dispatch) : flows.submitResume(db, state, dispatch));
    return { state, seen };
  }
  const signInForm = at("idle", { offered: null, phone: "0711000202", pin: "1111" });

  it("online sign-in: connecting until a connected status, then the till screen", async () => {
    till = installFakeTill({ replies: [json(200, { token: "t1", user }), json(200, { token: "sync" })] });
    const { state, seen } = await run(signInForm, "signIn");
    expect(seen).toEqual(["logging-in", "connecting"]);
    expect(chooseScreen(state)).toBe("sign-in");
    expect(JSON.parse(localStorage.getItem(OFFLINE_SESSION_KEY)!)).toMatchObject({
      payloadToken: "t1",
      user,
      storeId: 1,
    });
    expect(chooseScreen(reduce(state, { type: "syncStatus", connected: true }))).toBe("till");
  });

  it("a connected status before connectSync resolves shows the till screen while the sign-in is saved", async () => {
    till = installFakeTill({ replies: [json(200, { token: "t1", user }), json(200, { token: "sync" })] });
    const shell = (globalThis as any).__QUORVEL_SHELL__;
    const invoke = shell.invoke.bind(shell);
    let screenAtConnect: string | undefined;
    const { state, seen } = await run(signInForm, "signIn", (current, dispatch) => {
      shell.invoke = async (command: string, args: unknown) => {
        if (command === "ostrel_connect") {
          dispatch({ type: "syncStatus", connected: true });
          screenAtConnect = chooseScreen(current());
          expect(localStorage.getItem(OFFLINE_SESSION_KEY)).toBeNull();
        }
        return invoke(command, args);
      };
    });
    expect(screenAtConnect).toBe("till");
    expect(seen).toEqual(["logging-in", "connecting", "connected"]);
    expect(chooseScreen(state)).toBe("till");
    expect(localStorage.getItem(OFFLINE_SESSION_KEY)).not.toBeNull();
  });

  it.each([
    ["the sign-in request", [json(401, { error: "Invalid phone or PIN" })], null, "Invalid phone or PIN"],
    ["a reply without a user", [json(200, { token: "t1" })], null, "Sign-in reply did not include the user"],
    [
      "the token check",
      [json(200, { token: "t1", user }), json(403, { error: "Store not permitted for this user" })],
      null,
      "Store not permitted for this user",
    ],
    [
      "ostrel_connect",
      [json(200, { token: "t1", user }), json(200, { token: "sync" })],
      "Passed handle of wrong type",
      "Passed handle of wrong type",
    ],
  ])(
    "a failure at %s: state error, the message shown, nothing saved",
    async (_step, replies, connectFailure, message) => {
      till = installFakeTill({ replies });
      if (connectFailure) till.failCommand("ostrel_connect", connectFailure);
      const { state, seen } = await run(signInForm, "signIn");
      expect(seen.at(-1)).toBe("error");
      expect(state.signInError).toBe(message);
      expect(localStorage.getItem(OFFLINE_SESSION_KEY)).toBeNull();
    },
  );

  const resumeForm = (pin: string) => at("idle", { resumePin: pin, offered: saved });
  const users = [
    { id: 7, phone: "0711000202", name: "Zawadi", role: "cashier", pin_hash: hashOf("1111"), status: "active" },
  ];

  it.each([
    ["a wrong PIN", "0000", users, ["logging-in", "idle"], "Incorrect PIN", "welcome", false],
    ["no such user", "1111", [], ["logging-in", "idle"], "Incorrect PIN", "welcome", false],
    ["the right PIN", "1111", users, ["logging-in", "connecting", "connected"], null, "till", true],
  ])("resume with %s", async (_case, pin, rows, states, error, screen, connected) => {
    till = installFakeTill({ users: rows });
    const { state, seen } = await run(resumeForm(pin), "resume");
    expect(seen).toEqual(states);
    expect(state.resumeError).toBe(error);
    expect(chooseScreen(state)).toBe(screen);
    expect(till.calls.some((c) => c.command === "ostrel_connect")).toBe(connected);
    // No token check, and the saved record is not rewritten.
    expect(till.sent).toEqual([]);
    expect(localStorage.getItem(OFFLINE_SESSION_KEY)).toBeNull();
    if (connected) expect(state).toMatchObject({ token: "old", storeOverride: 4 });
  });

  it("a resume whose connect fails goes back to idle with the native text", async () => {
    till = installFakeTill({ users });
    till.failCommand("ostrel_connect", "Handle 1 is not valid for the caller.");
    const { state, seen } = await run(resumeForm("1111"), "resume");
    expect(seen).toEqual(["logging-in", "connecting", "idle"]);
    expect(state.resumeError).toBe("Handle 1 is not valid for the caller.");
  });

  it("a store switch that fails passes its failure on and clears the switching flag", async () => {
    till = installFakeTill({ replies: [json(403, { error: "Store not permitted for this user" })] });
    vi.resetModules();
    const flows = await import("./flows");
    const db = (await import("../lib/db")).getDatabase();
    let state = at("connected", { token: "tok", user: { id: 2, store: null }, storeOverride: 1 });
    const flags: boolean[] = [];
    const dispatch = (action: Action) => {
      state = reduce(state, action);
      flags.push(state.switching);
    };
    await expect(flows.runSwitchStore(db, state, dispatch, 2)).rejects.toThrow("Store not permitted for this user");
    expect(flags[0]).toBe(true);
    expect(state).toMatchObject({
      switching: false,
      storeOverride: 1,
      signInError: "Store not permitted for this user",
      connection: "connected",
    });
    expect(
      till
        .native()
        .filter((line) => line.startsWith("ostrel_connect"))
        .map((line) => JSON.parse(line.slice(15)).storeId),
    ).toEqual([1]);
  });

  it("a logout that fails keeps the till screen and the saved sign-in", async () => {
    till = installFakeTill();
    till.failCommand("ostrel_disconnect", "Passed handle of wrong type");
    localStorage.setItem(OFFLINE_SESSION_KEY, JSON.stringify(saved));
    vi.resetModules();
    const flows = await import("./flows");
    const db = (await import("../lib/db")).getDatabase();
    let state = at("connected", { token: "tok", user });
    await expect(flows.runLogout(db, (action) => (state = reduce(state, action)))).rejects.toBe(
      "Passed handle of wrong type",
    );
    expect(chooseScreen(state)).toBe("till");
    expect(localStorage.getItem(OFFLINE_SESSION_KEY)).toBe(JSON.stringify(saved));
  });
});
