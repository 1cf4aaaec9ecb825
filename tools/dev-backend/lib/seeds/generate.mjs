// What the seeds share: a small seeded random source, the shop's calendar day, ids and barcodes.
// Every seed draws from its own source in a fixed order, so a seed run twice on the same day writes
// the same rows.
import { hashPin } from "../pin-hash.mjs";

// mulberry32: 32 bits of state, ample for demo data and the same on every platform.
export function randomSource(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  next.int = (lo, hi) => lo + Math.floor(next() * (hi - lo + 1)); // lo..hi, both included
  next.pick = (list) => list[Math.floor(next() * list.length)];
  next.hex = (digits) => {
    let out = "";
    for (let i = 0; i < digits; i++) out += Math.floor(next() * 16).toString(16);
    return out;
  };
  next.uuid = () => {
    const variant = (8 + Math.floor(next() * 4)).toString(16);
    return `${next.hex(8)}-${next.hex(4)}-4${next.hex(3)}-${variant}${next.hex(3)}-${next.hex(12)}`;
  };
  return next;
}

// The shops keep Nairobi time: UTC+3 all year, no daylight saving.
const NAIROBI_OFFSET_MS = 3 * 3600 * 1000;
const DAY_MS = 24 * 3600 * 1000;

// A calendar around the local day of `now`: at(days, hh, mm) is the Date `days` days after today's
// local midnight, at hh:mm local time (days may be negative).
export function shopCalendar(now = new Date()) {
  const local = new Date(now.getTime() + NAIROBI_OFFSET_MS);
  const midnight = Date.UTC(local.getUTCFullYear(), local.getUTCMonth(), local.getUTCDate()) - NAIROBI_OFFSET_MS;
  return {
    now,
    midnight: new Date(midnight),
    at: (days, hh = 0, mm = 0, ss = 0, ms = 0) =>
      new Date(midnight + days * DAY_MS + (((hh * 60 + mm) * 60 + ss) * 1000 + ms)),
  };
}

// A 13-digit EAN with its check digit, from a 12-digit stem.
export function ean13(stem) {
  if (!/^\d{12}$/.test(stem)) throw new Error(`not a 12-digit stem: ${stem}`);
  let sum = 0;
  for (let i = 0; i < 12; i++) sum += Number(stem[i]) * (i % 2 === 0 ? 1 : 3);
  return stem + String((10 - (sum % 10)) % 10);
}

export const round2 = (x) => Math.round(x * 100) / 100;

// scrypt costs about 50 ms a hash; tests seed many back ends in one process with the same salts, so
// the hashes of a salt and secret are made once.
const hashes = new Map();
export function seededHash(secret, salt) {
  const key = `${salt}\u0000${secret}`;
  let hash = hashes.get(key);
  if (hash === undefined) {
    hash = hashPin(secret, salt);
    hashes.set(key, hash);
  }
  return hash;
}
