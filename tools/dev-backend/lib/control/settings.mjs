// The settings a test may change, each with its check. A patch is checked whole before any of it is
// applied, so a refused patch changes nothing.
import { isInteger, refuse } from "./input.mjs";

const oneOf = (...choices) => ({
  ok: (v) => choices.includes(v),
  expected: choices.map((c) => JSON.stringify(c)).join(" or "),
});
const seconds = { ok: (v) => isInteger(v), expected: "a whole number of seconds, 0 or more" };
const positiveSeconds = {
  ok: (v) => typeof v === "number" && Number.isFinite(v) && v > 0,
  expected: "a number of seconds above 0",
};
const orNull = (check) => ({ ok: (v) => v === null || check.ok(v), expected: `${check.expected} or null` });

const CHECKS = {
  framing: oneOf("auto", "bson", "ndjson"),
  keepAlive: oneOf(true, false),
  apiTokenLifetime: seconds,
  syncTokenLifetime: seconds,
  tokenExpiresEvery: positiveSeconds,
  nextTokenExpiresIn: orNull(seconds),
  tokenExpiresIn: orNull(seconds),
  opsPerLine: { ok: (v) => isInteger(v, 1), expected: "an integer from 1 up" },
  // A number too: the till must treat a published version that is not a text as no update.
  version: {
    ok: (v) => typeof v === "string" || (typeof v === "number" && Number.isFinite(v)),
    expected: "a string or a number",
  },
  versionMode: oneOf("value", "missing", "not-json"),
  refuseTokenForStore: orNull({
    ok: (v) => isInteger(v) || (typeof v === "string" && v !== ""),
    expected: "a store id",
  }),
};

export function patchSettings(settings, patch) {
  for (const [key, value] of Object.entries(patch)) {
    const check = CHECKS[key];
    if (!check) refuse(`unknown setting ${JSON.stringify(key)}`);
    if (!check.ok(value)) refuse(`${key} must be ${check.expected}, not ${JSON.stringify(value)}`);
  }
  Object.assign(settings, patch);
  return settings;
}
