// The page's JSON records in local storage. Storage outlives every build of the page and can be
// edited by hand, so a record is checked for what the page reads of it before anything uses it: one
// that fails is taken out, with a warning that names the record and carries nothing of it (a saved
// sign-in holds a token), and the till goes on as if it had never been stored. A record the page
// trusted unchecked would break the same screen at every start, until the storage was wiped.
//
// Text that is not JSON at all is left where it is and reads as none: it may be a record this page
// cannot read (a later build's protected form, say) rather than a broken one.
//
//   const session = readStoredRecord(OFFLINE_SESSION_KEY, "saved sign-in", isOfflineSession);
import { pageLog } from "./log";

export function readStoredRecord<T>(key: string, what: string, check: (value: unknown) => value is T): T | null {
  const text = localStorage.getItem(key);
  if (text === null) return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (check(value)) return value;
  localStorage.removeItem(key);
  pageLog.warn(`The stored ${what} could not be read and was removed`);
  return null;
}

// Small checks that the records' own checks are made of.
export const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);

export const isTextOrNone = (value: unknown) => value === undefined || value === null || typeof value === "string";

export const isId = (value: unknown) =>
  typeof value === "string" || (typeof value === "number" && Number.isFinite(value));
