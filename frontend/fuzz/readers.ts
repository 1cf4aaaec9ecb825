// The page's readers of back-end replies, each with what it promises: the typed result it resolves
// to, and what it may reject with. A reader that resolves to anything else, or rejects with anything
// else (a TypeError from reading a field of the wrong kind, a RangeError), breaks its promise.
import * as backend from "../src/lib/backend";
import { addCustomer } from "../src/features/customers/customers";
import { checkForUpdate } from "../src/lib/session/update";
import { UNREADABLE_STATUS } from "../src/lib/native";

// Why an outcome breaks the reader's promise, or null when it keeps it.
export type Verdict = string | null;

export interface Outcome {
  value?: unknown;
  error?: unknown;
  rejected: boolean;
}

export interface Reader {
  name: string;
  call: () => Promise<unknown>;
  // `pluginFailure` is the value the HTTP plugin failed with in this run, if it failed.
  judge: (outcome: Outcome, pluginFailure: unknown) => Verdict;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null;
const isNonEmptyText = (v: unknown) => typeof v === "string" && v !== "";

// The HTTP client's failures: the plugin's as it is, or its own for a status no web response holds.
const fromHttpClient = (e: unknown, pluginFailure: unknown) =>
  (pluginFailure !== undefined && e === pluginFailure) ||
  (e instanceof Error && e.constructor === Error && e.message.startsWith(UNREADABLE_STATUS));

// A rejection is the reader's own Error (a plain Error with a text), or the HTTP client's failure.
function ownErrorOrPlugin(
  outcome: Outcome,
  pluginFailure: unknown,
  alsoAllowed: readonly ErrorConstructor[] = [],
): Verdict {
  const e = outcome.error;
  if (fromHttpClient(e, pluginFailure)) return null;
  if (
    e instanceof Error &&
    (e.constructor === Error || alsoAllowed.some((allowed) => allowed === e.constructor)) &&
    typeof e.message === "string"
  )
    return null;
  return `rejected with ${describe(e)}`;
}

function pluginOnly(outcome: Outcome, pluginFailure: unknown): Verdict {
  if (fromHttpClient(outcome.error, pluginFailure)) return null;
  return `rejected with ${describe(outcome.error)}`;
}

export function describe(value: unknown): string {
  if (value instanceof Error) return `${value.constructor.name}: ${value.message}`;
  try {
    return JSON.stringify(value) ?? String(value);
  } catch {
    return String(value);
  }
}

const keysAre = (v: Record<string, unknown>, keys: string[]) =>
  Object.keys(v).sort().join(",") === [...keys].sort().join(",");

function signIn(outcome: Outcome, pluginFailure: unknown): Verdict {
  if (outcome.rejected) return ownErrorOrPlugin(outcome, pluginFailure);
  const v = outcome.value;
  if (!isObject(v) || !keysAre(v, ["payloadToken", "user"]) || !isNonEmptyText(v.payloadToken))
    return `resolved to ${describe(v)}`;
  return null;
}

function orderAction(outcome: Outcome, pluginFailure: unknown): Verdict {
  if (outcome.rejected) return pluginOnly(outcome, pluginFailure);
  const v = outcome.value;
  if (isObject(v) && v.ok === true && keysAre(v, ["ok"])) return null;
  if (isObject(v) && v.ok === false && keysAre(v, ["ok", "error"]) && typeof v.error === "string") return null;
  return `resolved to ${describe(v)}`;
}

function shiftLookup(outcome: Outcome, pluginFailure: unknown): Verdict {
  if (outcome.rejected) return pluginOnly(outcome, pluginFailure);
  const v = outcome.value;
  if (isObject(v) && v.ok === true && keysAre(v, ["ok", "shift"])) return null;
  if (isObject(v) && v.ok === false && keysAre(v, ["ok", "error"]) && typeof v.error === "string") return null;
  return `resolved to ${describe(v)}`;
}

export const readers: Reader[] = [
  { name: "loginWithPassword", call: () => backend.loginWithPassword("zawadi@nyota-duka.test", "pw"), judge: signIn },
  { name: "loginWithPin", call: () => backend.loginWithPin("0711000202", "1111"), judge: signIn },
  {
    name: "fetchSyncToken",
    call: () => backend.fetchSyncToken("tok", 3),
    judge: (o, p) =>
      o.rejected ? ownErrorOrPlugin(o, p) : isNonEmptyText(o.value) ? null : `resolved to ${describe(o.value)}`,
  },
  {
    name: "authorizeOrderStatus",
    call: () => backend.authorizeOrderStatus("tok", "order-1", "voided", 5, "1357"),
    judge: orderAction,
  },
  { name: "settleOrder", call: () => backend.settleOrder("tok", 42, 5, "1357"), judge: orderAction },
  { name: "lookupOpenShift", call: () => backend.lookupOpenShift("tok", "till-1", 7), judge: shiftLookup },
  {
    name: "findOpenShift",
    call: () => backend.findOpenShift("tok", "till-1", 7),
    judge: (o, p) => (o.rejected ? pluginOnly(o, p) : null),
  },
  // Documented to fail with the JSON reader's own error for a body that is not JSON.
  {
    name: "openShift",
    call: () =>
      backend.openShift("tok", { tenantId: 1, storeId: 2, terminal: "till-1", cashierId: 7, openingFloat: 500 }),
    judge: (o, p) => (o.rejected ? ownErrorOrPlugin(o, p, [SyntaxError]) : null),
  },
  {
    name: "closeShift",
    call: () => backend.closeShift("tok", 9, 1250.5),
    judge: (o, p) => (o.rejected ? ownErrorOrPlugin(o, p, [SyntaxError]) : null),
  },
  {
    name: "createCustomer",
    call: () => backend.createCustomer("tok", "Amina", "254712345678"),
    judge: (o, p) => {
      if (o.rejected) return pluginOnly(o, p);
      const v = o.value;
      if (
        isObject(v) &&
        v.ok === true &&
        keysAre(v, ["ok", "customer"]) &&
        v.customer !== null &&
        v.customer !== undefined
      )
        return null;
      if (isObject(v) && v.ok === false && keysAre(v, ["ok", "error"]) && typeof v.error === "string") return null;
      return `resolved to ${describe(v)}`;
    },
  },
  {
    name: "fetchPublishedVersion",
    call: () => backend.fetchPublishedVersion(),
    judge: (o, p) => (o.rejected ? pluginOnly(o, p) : null),
  },
  // The callers that turn a reply into what the cashier sees; neither may fail.
  {
    name: "addCustomer",
    call: () => addCustomer("tok", "Amina", "254712345678"),
    judge: (o) => {
      if (o.rejected) return `rejected with ${describe(o.error)}`;
      const v = o.value;
      if (isObject(v) && v.ok === false && typeof v.toast === "string") return null;
      if (isObject(v) && v.ok === true && isObject(v.customer) && typeof v.customer.id === "string") return null;
      return `resolved to ${describe(v)}`;
    },
  },
  {
    name: "checkForUpdate",
    call: () => checkForUpdate(),
    judge: (o) => {
      if (o.rejected) return `rejected with ${describe(o.error)}`;
      const v = o.value;
      if (v === null) return null;
      if (
        isObject(v) &&
        typeof v.currentVersion === "string" &&
        typeof v.latestVersion === "string" &&
        typeof v.downloadUrl === "string"
      )
        return null;
      return `resolved to ${describe(v)}`;
    },
  },
];
