import { describe, expect, it } from "vitest";
import { API_BASE_URL, SYNC_SERVICE_URL, UPDATE_BUCKET_URL } from "./config";

// Back-end paths are appended to these texts, and the native allow-list is made from their hosts:
// each must be a bare https origin.
describe.each([
  ["API_BASE_URL", API_BASE_URL],
  ["SYNC_SERVICE_URL", SYNC_SERVICE_URL],
  ["UPDATE_BUCKET_URL", UPDATE_BUCKET_URL],
])("%s", (_name, value) => {
  it("is an https origin without a trailing slash", () => {
    const url = new URL(value);
    expect(url.protocol).toBe("https:");
    expect(url.origin).toBe(value);
    expect(value.endsWith("/")).toBe(false);
  });
});
