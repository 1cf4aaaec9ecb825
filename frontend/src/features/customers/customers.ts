// Finding a customer in the synchronised table and adding one at the store back end. The page never
// writes the local customers table: a new customer reaches it by synchronisation like any other.
import { createCustomer } from "../../lib/backend";
import { cell, rowReader, type ReadDatabase } from "../../lib/db";
import { normalizeKenyanPhone } from "../../lib/money";
import { failureMessage } from "../../lib/failureMessage";
import type { CustomerRef, Id } from "../../lib/types";

export const CUSTOMER_SEARCH_SQL =
  "SELECT id, name, phone FROM customers WHERE tenant_id = ? AND (name LIKE ? OR phone LIKE ?) ORDER BY name LIMIT 10";

export const INVALID_PHONE = "Enter a valid Kenyan phone number, e.g. 0712345678.";
export const CUSTOMER_ADDED = "Customer added";

const readCustomer = rowReader<CustomerRef>({ id: cell.text, name: cell.text, phone: cell.textOrNull });

// REQUIRES: `text` is already trimmed and not empty.
export async function searchCustomers(db: ReadDatabase, tenantId: Id, text: string): Promise<CustomerRef[]> {
  const anywhere = `%${text}%`;
  return readCustomer.all(await db.getAll(CUSTOMER_SEARCH_SQL, [tenantId, anywhere, anywhere]));
}

export type AddOutcome = { ok: true; customer: CustomerRef } | { ok: false; toast: string };

// The number as the back end stores it, or null for one the till refuses before sending anything.
export const customerPhone = (typed: string): string | null => normalizeKenyanPhone(typed.trim());

// Adds the customer named `name` (trimmed, not empty) with a number from `customerPhone`. Every
// failure comes back as the error toast to show: the back end's refusal as it worded it, no reply
// at all with the transport's text.
export async function addCustomer(token: string, name: string, phone: string): Promise<AddOutcome> {
  try {
    const reply = await createCustomer(token, name, phone);
    if (!reply.ok) return { ok: false, toast: reply.error };
    const { id, name: created, phone: createdPhone } = reply.customer;
    return { ok: true, customer: { id: String(id), name: created, phone: createdPhone ?? null } };
  } catch (failure) {
    return { ok: false, toast: `Failed to add customer: ${failureMessage(failure)}` };
  }
}
