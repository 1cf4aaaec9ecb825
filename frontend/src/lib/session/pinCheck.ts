// The local PIN check, read from the synchronised users table so that it works without a network.
// Its three forms (resume, cashier switch, manager approval) share one limit on wrong PINs.
import type { ReadDatabase } from "../db";
import { verifyManagerPin } from "../native";
import type { Id } from "../types";
import { assertNotLocked, recordPinResult } from "./pinLockout";

export interface UserPinCheck {
  userId: Id;
  role: string;
  name: string | null;
  valid: boolean;
}

export interface ManagerPinCheck {
  managerId: Id;
  name: string | null;
  valid: boolean;
}

export type PinLookup = { phone: string } | { userId: Id };

const STAFF = ["cashier", "manager", "owner"];
const MANAGERS = ["manager", "owner"];

// Null when there is no active user with an allowed role or the row has no PIN hash; rejects with
// PinLockedError, before any native call, while that user is refused after wrong PINs. The page's
// database object runs no statement before it is open, so one that failed to open fails the check
// with its own text.
export async function verifyUserPin(
  database: ReadDatabase,
  lookup: PinLookup,
  pin: string,
  roles: string[],
): Promise<UserPinCheck | null> {
  const [column, value] = "phone" in lookup ? ["phone", lookup.phone] : ["id", lookup.userId];
  const placeholders = roles.map(() => "?").join(", ");
  const rows = await database.getAll(
    `SELECT id, phone, name, role, pin_hash FROM users WHERE ${column} = ? AND role IN (${placeholders}) AND status = 'active'`,
    [value, ...roles],
  );
  const row = rows[0];
  if (!row || row.pin_hash === null || row.pin_hash === undefined || row.pin_hash === "") return null;
  const userId = row.id as Id;
  assertNotLocked(userId);
  const valid = await verifyManagerPin(pin, String(row.pin_hash));
  recordPinResult(userId, valid === true);
  return { userId, role: row.role as string, name: (row.name ?? null) as string | null, valid: valid === true };
}

export async function verifyManagerByPhone(
  database: ReadDatabase,
  phone: string,
  pin: string,
): Promise<ManagerPinCheck | null> {
  const check = await verifyUserPin(database, { phone }, pin, MANAGERS);
  return check && { managerId: check.userId, name: check.name, valid: check.valid };
}

export const verifyCashierByPhone = (database: ReadDatabase, phone: string, pin: string) =>
  verifyUserPin(database, { phone }, pin, STAFF);

export const verifyUserById = (database: ReadDatabase, userId: Id, pin: string) =>
  verifyUserPin(database, { userId }, pin, STAFF);
