// The rules every request to the store back end must keep, checked before any route runs.
//
// A breach is the till's connector getting its own side of the protocol wrong; it answers 400 and
// is marked in the request log, so a test can find it even when the page hides the failure:
//   - a request with a body must carry exactly one Content-Type, exactly "application/json" (no
//     parameters, no other spelling), and the body must be JSON;
//   - a request without a body must carry no Content-Type;
//   - a route that takes a token accepts one Authorization header of exactly "JWT " and the token:
//     "Bearer x", "jwt x" and "JWT  x" are breaches, and so is an empty token;
//   - a route that takes no token (the two sign-ins, version.json) must get no Authorization at all.
// Blanks before or after a header value never reach us: HTTP does not count them as part of the
// value and Node's parser strips them, so "JWT x " arrives as "JWT x" and cannot be told apart.
//
// Not a breach but a refusal, 401 {error: "Not authenticated"}: a token route without an
// Authorization header, or a well-formed one whose token does not verify (another signature, expired,
// revoked, a sync token instead of a sign-in one, or a user who is inactive or gone). This is what a
// signed-out till meets in ordinary use, so it must not count as the client misbehaving.
import { errorOf } from "./fields.mjs";

const TOKEN_HEADER = /^JWT (\S+)$/;

function headerValues(req, name) {
  const values = [];
  for (let i = 0; i < req.rawHeaders.length; i += 2) {
    if (req.rawHeaders[i].toLowerCase() === name) values.push(req.rawHeaders[i + 1]);
  }
  return values;
}

// Checks a request against the rules. Answers it (breach or 401) and gives null when it fails;
// otherwise gives { body (the parsed JSON, or undefined without one), user (the users row of the
// token, token routes only), userId }.
export function admit(ctx, state, needsToken) {
  const contentTypes = headerValues(ctx.req, "content-type");
  if (contentTypes.length > 1) return breach(ctx, "more than one Content-Type header");
  let body;
  if (ctx.body.length > 0) {
    if (contentTypes[0] !== "application/json") {
      return breach(ctx, "a request with a body must have Content-Type exactly application/json");
    }
    try {
      body = JSON.parse(ctx.body.toString("utf8"));
    } catch {
      return breach(ctx, "the body is not JSON");
    }
  } else if (contentTypes.length > 0) {
    return breach(ctx, "Content-Type on a request without a body");
  }

  const authorizations = headerValues(ctx.req, "authorization");
  if (authorizations.length > 1) return breach(ctx, "more than one Authorization header");
  if (!needsToken) {
    if (authorizations.length > 0) return breach(ctx, "Authorization on a route that takes no token");
    return { body };
  }
  if (authorizations.length === 0) return refuse(ctx);
  const match = TOKEN_HEADER.exec(authorizations[0]);
  if (!match) return breach(ctx, 'Authorization must be "JWT " followed by the token');
  const claims = state.tokens.verify(match[1], "api");
  if (!claims) return refuse(ctx);
  const user = state.getRow("users", claims.sub);
  if (!user || user.status !== "active") return refuse(ctx);
  return { body, user, userId: String(claims.sub) };
}

function breach(ctx, reason) {
  ctx.breach(reason);
  return null;
}

function refuse(ctx) {
  ctx.send(401, errorOf("Not authenticated"));
  return null;
}
