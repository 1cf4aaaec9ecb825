// Reading and checking what a control request sends. A request the control API cannot act on is
// refused with a Refusal: its status (400 unless said) and its message go back as {error}.

export class Refusal extends Error {
  constructor(message, status = 400) {
    super(message);
    this.status = status;
  }
}

export const refuse = (message, status) => {
  throw new Refusal(message, status);
};

// The JSON object of the body; an empty body reads as {} for the routes whose fields are optional.
export function bodyObject(ctx) {
  const text = ctx.body.toString("utf8");
  if (text.trim() === "") return {};
  let value;
  try {
    value = JSON.parse(text);
  } catch (error) {
    refuse(`the body is not JSON: ${error.message}`);
  }
  if (value === null || typeof value !== "object" || Array.isArray(value)) refuse("the body must be a JSON object");
  return value;
}

// Refuses members other than `allowed`, so that a misspelt field fails instead of doing nothing.
export function onlyKeys(object, allowed, what) {
  for (const key of Object.keys(object)) {
    if (!allowed.includes(key)) refuse(`${what}: unknown field ${JSON.stringify(key)}`);
  }
}

export const isInteger = (v, min = 0, max = Number.MAX_SAFE_INTEGER) => Number.isInteger(v) && v >= min && v <= max;

// A non-negative integer field; `fallback` when absent (undefined: required).
export function integer(object, key, { min = 0, max = Number.MAX_SAFE_INTEGER, fallback } = {}) {
  const v = object[key];
  if (v === undefined && fallback !== undefined) return fallback;
  if (!isInteger(v, min, max)) refuse(`${key} must be an integer from ${min} to ${max}`);
  return v;
}

export function string(object, key, { optional = false } = {}) {
  const v = object[key];
  if (v === undefined && optional) return undefined;
  if (typeof v !== "string" || v === "") refuse(`${key} must be a non-empty string`);
  return v;
}

export function list(object, key, { optional = false } = {}) {
  const v = object[key];
  if (v === undefined && optional) return [];
  if (!Array.isArray(v)) refuse(`${key} must be a list`);
  return v;
}

// An integer query parameter; `fallback` when absent.
export function queryInteger(url, name, { min = 0, max = Number.MAX_SAFE_INTEGER, fallback } = {}) {
  const text = url.searchParams.get(name);
  if (text === null) {
    if (fallback === undefined) refuse(`the query needs ${name}`);
    return fallback;
  }
  const v = /^-?\d+$/.test(text) ? Number(text) : NaN;
  if (!isInteger(v, min, max)) refuse(`${name} must be an integer from ${min} to ${max}`);
  return v;
}

// A query parameter that takes one of `choices`; null when absent.
export function queryChoice(url, name, choices) {
  const text = url.searchParams.get(name);
  if (text === null) return null;
  if (!choices.includes(text)) refuse(`${name} must be one of ${choices.join(", ")}`);
  return text;
}
