// PIN hashes in the form the till checks them: a salt text, ":", and the scrypt key (N 16384, r 8,
// p 1, 64 bytes) of the PIN with the salt text's bytes as salt, in lower-case hexadecimal.
import { randomBytes, scryptSync } from "node:crypto";

const PARAMS = { N: 16384, r: 8, p: 1, maxmem: 64 * 1024 * 1024 };

export function scryptHex(password, salt, keyLength = 64, params = PARAMS) {
  return scryptSync(Buffer.from(password, "utf8"), Buffer.from(salt, "utf8"), keyLength, {
    ...PARAMS,
    ...params,
  }).toString("hex");
}

export function hashPin(pin, salt = randomBytes(16).toString("hex")) {
  return `${salt}:${scryptHex(pin, salt)}`;
}

export function verifyPin(pin, stored) {
  if (typeof pin !== "string" || typeof stored !== "string") return false;
  const colon = stored.indexOf(":");
  if (colon < 0) return false;
  return scryptHex(pin, stored.slice(0, colon)) === stored.slice(colon + 1);
}
