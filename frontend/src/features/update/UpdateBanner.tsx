import { pageLog } from "../../lib/log";
import { openUrl } from "../../lib/native";
import type { UpdateInfo } from "../../lib/session/update";

// The offer of a newer version. The page downloads nothing itself: the system's URL opener does.
export function UpdateBanner({ info }: { info: UpdateInfo | null }) {
  if (!info) return null;
  const open = () => openUrl(info.downloadUrl).catch((error: unknown) => pageLog.error("openUrl failed", error));
  return (
    <button type="button" className="update-banner" onClick={open}>
      A newer version (v{info.latestVersion}) is available - you're on v{info.currentVersion}. Tap to download.
    </button>
  );
}
