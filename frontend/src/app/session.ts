// The root screen's state as one reducer, so that every move of the sign-in can be tested without a
// window, and the rule that picks the screen from it.
import { fixedStoreId } from "../lib/session/account";
import type { OfflineSession } from "../lib/session/offlineSession";
import type { UpdateInfo } from "../lib/session/update";
import type { Id, UserRecord } from "../lib/types";

export type Connection = "idle" | "logging-in" | "connecting" | "connected" | "error";
export type Mode = "pin" | "password";
export type Field = "phone" | "pin" | "email" | "password" | "typedName" | "resumePin";
export type Screen = "naming" | "till" | "welcome" | "sign-in";

export const INCORRECT_PIN = "Incorrect PIN";

export interface SessionState {
  connection: Connection;
  mode: Mode;
  phone: string;
  pin: string;
  email: string;
  password: string;
  signInError: string | null;
  user: UserRecord | null;
  token: string | null;
  storeOverride: Id | null;
  switching: boolean;
  terminalName: string | null;
  typedName: string;
  offered: OfflineSession | null;
  resumePin: string;
  resumeError: string | null;
  update: UpdateInfo | null;
}

export type Action =
  | { type: "field"; field: Field; value: string }
  | { type: "mode"; mode: Mode }
  | { type: "named"; name: string }
  | { type: "signInSubmitted" }
  | { type: "signInReplied"; token: string; user: UserRecord | null }
  | { type: "signInFailed"; message: string }
  | { type: "resumeSubmitted" }
  | { type: "resumeAccepted"; session: OfflineSession }
  | { type: "resumeRejected" }
  | { type: "resumeConnected" }
  | { type: "resumeFailed"; message: string }
  | { type: "syncStatus"; connected: boolean }
  | { type: "switchStarted" }
  | { type: "switchDone"; storeId: Id }
  | { type: "switchFailed"; message: string }
  | { type: "switchEnded" }
  | { type: "loggedOut" }
  | { type: "differentAccount" }
  | { type: "updateFound"; info: UpdateInfo | null };

export interface Start {
  terminalName: string | null;
  offered: OfflineSession | null;
  demoAccount?: { email: string; password: string } | null;
}

export function initialState({ terminalName, offered, demoAccount }: Start): SessionState {
  return {
    connection: "idle",
    mode: "pin",
    phone: "",
    pin: "",
    email: demoAccount?.email ?? "",
    password: demoAccount?.password ?? "",
    signInError: null,
    user: null,
    token: null,
    storeOverride: null,
    switching: false,
    terminalName,
    typedName: "",
    offered,
    resumePin: "",
    resumeError: null,
    update: null,
  };
}

export const isBusy = (state: SessionState) => state.connection === "logging-in" || state.connection === "connecting";

const moving = (state: SessionState, from: Connection[], patch: Partial<SessionState>): SessionState =>
  from.includes(state.connection) ? { ...state, ...patch } : state;

export function reduce(state: SessionState, action: Action): SessionState {
  switch (action.type) {
    case "field":
      return { ...state, [action.field]: action.value };
    case "mode":
      return { ...state, mode: action.mode };
    case "named":
      return { ...state, terminalName: action.name };
    // A form is submitted only while nothing waits; a till left "connected" by a late status after a
    // logout must still be able to sign in.
    case "signInSubmitted":
      return isBusy(state) ? state : { ...state, signInError: null, connection: "logging-in" };
    // An online sign-in starts without a store override: a user without a fixed store picks one.
    case "signInReplied":
      return moving(state, ["logging-in"], {
        token: action.token,
        user: action.user,
        storeOverride: null,
        connection: "connecting",
      });
    case "signInFailed":
      return moving(state, ["logging-in", "connecting"], { signInError: action.message, connection: "error" });
    case "resumeSubmitted":
      return isBusy(state) ? state : { ...state, resumeError: null, connection: "logging-in" };
    case "resumeAccepted":
      return moving(state, ["logging-in"], {
        token: action.session.payloadToken,
        user: action.session.user,
        storeOverride: action.session.storeId,
        connection: "connecting",
      });
    case "resumeRejected":
      return moving(state, ["logging-in"], { resumeError: INCORRECT_PIN, connection: "idle" });
    case "resumeConnected":
      return moving(state, ["connecting"], { connection: "connected" });
    case "resumeFailed":
      return moving(state, ["logging-in", "connecting"], { resumeError: action.message, connection: "idle" });
    case "syncStatus":
      return action.connected ? { ...state, connection: "connected" } : state;
    case "switchStarted":
      return { ...state, switching: true };
    case "switchDone":
      return { ...state, storeOverride: action.storeId };
    case "switchFailed":
      return { ...state, signInError: action.message };
    case "switchEnded":
      return { ...state, switching: false };
    // The phone, the e-mail and the sign-in error stay for the next person at the till.
    case "loggedOut":
      return { ...state, connection: "idle", offered: null, user: null, storeOverride: null, pin: "", password: "" };
    // Only forgotten on this screen: a later load within the day offers the saved sign-in again.
    case "differentAccount":
      return { ...state, offered: null, resumePin: "", resumeError: null };
    case "updateFound":
      return { ...state, update: action.info };
  }
}

export function chooseScreen(state: SessionState): Screen {
  if (!state.terminalName) return "naming";
  if (state.connection === "connected" && state.user && state.token) return "till";
  if (state.offered) return "welcome";
  return "sign-in";
}

// The user's fixed store wins; otherwise the one picked by a switch or taken from a resume.
export const activeStoreId = (state: SessionState): Id | null => fixedStoreId(state.user) ?? state.storeOverride;

export const canSelectStore = (state: SessionState) => fixedStoreId(state.user) === null;
