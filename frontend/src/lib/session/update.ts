// The once-per-start look for a newer published version. It only ever offers a download: the page
// installs nothing itself.
import { fetchPublishedVersion } from "../backend";
import { UPDATE_BUCKET_URL } from "../config";
import { appVersion } from "../native";

export interface UpdateInfo {
  currentVersion: string;
  latestVersion: string;
  downloadUrl: string;
}

// A piece of digits has its value, an empty piece is 0, anything else has none (NaN).
const piece = (text: string | undefined): number =>
  text === undefined || text === "" ? 0 : /^[0-9]+$/.test(text) ? Number(text) : Number.NaN;

// Numbers, not texts, over the first three positions; a piece without a value is never the greater,
// so a published "v0.2.0" is never offered.
export function isNewerVersion(candidate: string, current: string): boolean {
  const a = candidate.split(".");
  const b = current.split(".");
  for (let i = 0; i < 3; i++) {
    const x = piece(a[i]);
    const y = piece(b[i]);
    if (x !== y) return x > y;
  }
  return false;
}

export function installerFileName(userAgent: string = navigator.userAgent): string {
  return /mac/i.test(userAgent) ? "QuorvelTill.dmg" : "QuorvelTill-Setup.exe";
}

// Never fails: no network, a refused URL or an odd answer all mean no offer.
export async function checkForUpdate(): Promise<UpdateInfo | null> {
  let running: string;
  let published: unknown;
  try {
    running = await appVersion();
    published = await fetchPublishedVersion();
  } catch {
    return null;
  }
  if (typeof published !== "string" || !isNewerVersion(published, running)) return null;
  return {
    currentVersion: running,
    latestVersion: published,
    downloadUrl: `${UPDATE_BUCKET_URL}/latest/${installerFileName()}`,
  };
}
