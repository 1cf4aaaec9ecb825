// Signed tokens: base64url(JSON claims) "." base64url(HMAC-SHA-256 over that first part). The claims
// name the user, the token's kind ("api" for the back end's "JWT " tokens, "sync" for the sync
// service's "Token " ones), its expiry in seconds since the epoch and, for sync tokens, the tenant and
// the branch it may read. The key is the state's own secret, made when the state is seeded.
import { createHmac, randomBytes, timingSafeEqual } from "node:crypto";

const b64url = (buf) => Buffer.from(buf).toString("base64url");

// The issuer keeps the last tokens it issued (in memory only), so that a test can know every token
// its till was given, including those the till fetched and never sent back.
const ISSUED_KEPT = 1000;

export class TokenIssuer {
  #secret;
  #revoked = new Set();
  #issued = [];

  constructor(secretHex) {
    this.#secret = Buffer.from(secretHex, "hex");
  }

  static newSecret() {
    return randomBytes(32).toString("hex");
  }

  #sign(body) {
    return createHmac("sha256", this.#secret).update(body).digest();
  }

  issue(claims, lifetimeSeconds) {
    const full = {
      ...claims,
      exp: Math.floor(Date.now() / 1000) + lifetimeSeconds,
      jti: randomBytes(8).toString("hex"),
    };
    const body = b64url(JSON.stringify(full));
    const token = `${body}.${b64url(this.#sign(body))}`;
    this.#issued.push({ kind: full.kind ?? null, user: full.sub ?? null, token });
    if (this.#issued.length > ISSUED_KEPT) this.#issued.splice(0, this.#issued.length - ISSUED_KEPT);
    return token;
  }

  // The tokens issued so far, oldest first, each {kind, user, token}; of one user when `user` is given.
  issued(user) {
    return this.#issued.filter((t) => user === undefined || t.user === user).map((t) => ({ ...t }));
  }

  // The claims of a valid, unexpired, unrevoked token of the given kind, or null.
  verify(token, kind) {
    if (typeof token !== "string") return null;
    const dot = token.indexOf(".");
    if (dot <= 0 || dot !== token.lastIndexOf(".")) return null;
    const body = token.slice(0, dot);
    const given = Buffer.from(token.slice(dot + 1), "base64url");
    const expected = this.#sign(body);
    if (given.length !== expected.length || !timingSafeEqual(given, expected)) return null;
    let claims;
    try {
      claims = JSON.parse(Buffer.from(body, "base64url").toString("utf8"));
    } catch {
      return null;
    }
    if (claims.kind !== kind || typeof claims.exp !== "number") return null;
    if (claims.exp <= Math.floor(Date.now() / 1000)) return null;
    if (this.#revoked.has(claims.jti) || this.#revoked.has(`user:${claims.sub}`)) return null;
    return claims;
  }

  // Revokes one token (by its text) or every token of a user (by id).
  revoke({ token, user }) {
    if (token !== undefined) {
      const dot = token.indexOf(".");
      try {
        const claims = JSON.parse(Buffer.from(token.slice(0, dot), "base64url").toString("utf8"));
        this.#revoked.add(claims.jti);
      } catch {
        throw new Error("not a token of this back end");
      }
    }
    if (user !== undefined) this.#revoked.add(`user:${user}`);
  }

  // Seconds until the token's expiry (0 when it has passed), for `token_expires_in`.
  secondsLeft(claims) {
    return Math.max(0, claims.exp - Math.floor(Date.now() / 1000));
  }
}
