// Wrong PINs in a row, per user, in local storage so that a reload does not reset them. Without a
// limit a four-digit PIN falls to trial in minutes on a till with no network. Five in a row refuse
// that user's checks for 30 s; each further wrong PIN doubles the wait, up to 15 minutes.
import { isObject, readStoredRecord } from "../storedRecord";
import type { Id } from "../types";

export const PIN_LOCKOUT_KEY = "zentic-desk-pin-lockout";
export const FREE_ATTEMPTS = 5;
export const FIRST_LOCK_MS = 30_000;
export const LONGEST_LOCK_MS = 15 * 60_000;

interface Entry {
  failures: number;
  until: number;
}

type Record_ = Record<string, Entry>;

export class PinLockedError extends Error {
  constructor(readonly seconds: number) {
    super(`Too many wrong PINs. Try again in ${seconds} seconds.`);
    this.name = "PinLockedError";
  }
}

const isEntry = (value: unknown): value is Entry =>
  isObject(value) &&
  Number.isInteger(value.failures) &&
  (value.failures as number) >= 0 &&
  typeof value.until === "number" &&
  Number.isFinite(value.until);

const isRecord = (value: unknown): value is Record_ => isObject(value) && Object.values(value).every(isEntry);

// A record this page cannot read counts as none: it must not lock anyone out for good, nor give
// anyone more tries than the free ones.
const read = (): Record_ => readStoredRecord(PIN_LOCKOUT_KEY, "count of wrong PINs", isRecord) ?? {};

function write(record: Record_) {
  if (Object.keys(record).length === 0) localStorage.removeItem(PIN_LOCKOUT_KEY);
  else localStorage.setItem(PIN_LOCKOUT_KEY, JSON.stringify(record));
}

// The wait after the given count of wrong PINs in a row; 0 below the free attempts.
export function lockDuration(failures: number): number {
  if (failures < FREE_ATTEMPTS) return 0;
  return Math.min(FIRST_LOCK_MS * 2 ** (failures - FREE_ATTEMPTS), LONGEST_LOCK_MS);
}

// Throws PinLockedError while the user is refused; the seconds are rounded up, so never 0.
export function assertNotLocked(userId: Id, now = Date.now()): void {
  const entry = read()[String(userId)];
  const until = typeof entry?.until === "number" ? entry.until : 0;
  if (until > now) throw new PinLockedError(Math.ceil((until - now) / 1000));
}

export function recordPinResult(userId: Id, valid: boolean, now = Date.now()): void {
  const record = read();
  const key = String(userId);
  if (valid) {
    delete record[key];
  } else {
    const failures = (typeof record[key]?.failures === "number" ? record[key].failures : 0) + 1;
    const wait = lockDuration(failures);
    record[key] = { failures, until: wait === 0 ? 0 : now + wait };
  }
  write(record);
}
