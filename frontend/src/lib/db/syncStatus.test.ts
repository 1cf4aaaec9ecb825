import { describe, expect, it } from "vitest";
import { FULL_SYNC_PRIORITY, SyncStatus } from "./syncStatus";

const error = { name: "OstrelNativeError", message: "HTTP error: connection refused" };

describe("SyncStatus", () => {
  // Record in, the members the page reads out.
  it.each([
    [
      { dataFlow: {} },
      {
        connected: false,
        connecting: false,
        downloading: false,
        uploading: false,
        hasSynced: undefined,
        progress: null,
      },
    ],
    [
      {
        core: { connected: true, connecting: false, priority_status: [], downloading: null },
        dataFlow: { uploading: true, downloadError: null, uploadError: null },
      },
      { connected: true, connecting: false, downloading: false, uploading: true, hasSynced: false, progress: null },
    ],
    [
      {
        core: { connected: false, connecting: true, priority_status: [], downloading: { buckets: {} } },
        dataFlow: { uploading: false, downloadError: error, uploadError: null },
      },
      {
        connected: false,
        connecting: true,
        downloading: true,
        uploading: false,
        hasSynced: false,
        progress: [0, 0, 0],
      },
    ],
  ])("%j", (record, expected) => {
    const status = new SyncStatus(record);
    const progress = status.downloadProgress;
    expect({
      connected: status.connected,
      connecting: status.connecting,
      downloading: status.downloading,
      uploading: status.uploading,
      hasSynced: status.hasSynced,
      progress: progress && [progress.downloadedOperations, progress.totalOperations, progress.downloadedFraction],
    }).toEqual(expected);
    expect(status.downloadError).toEqual((record.dataFlow as { downloadError?: unknown }).downloadError);
  });

  it("reads the full-sync entry and the buckets up to a priority", () => {
    const status = new SyncStatus({
      core: {
        priority_status: [
          { priority: 1, has_synced: true, last_synced_at: 1_000_000 },
          { priority: FULL_SYNC_PRIORITY, has_synced: true, last_synced_at: 1_765_000_000_000_000 },
        ],
        downloading: {
          buckets: {
            a: { priority: 1, at_last: 10, since_last: 5, target_count: 30 },
            b: { priority: 3, at_last: 0, since_last: 10, target_count: 20 },
          },
        },
      },
      dataFlow: {},
    });
    expect(status.hasSynced).toBe(true);
    expect(status.lastSyncedAt?.toISOString()).toBe("2025-12-06T05:46:40.000Z");
    expect(status.priorityStatusEntries[0].lastSyncedAt?.getTime()).toBe(1000);
    expect(status.downloadProgress!.untilPriority(1)).toEqual({
      downloadedOperations: 5,
      totalOperations: 20,
      downloadedFraction: 0.25,
    });
    expect(status.downloadProgress!.downloadedFraction).toBe(15 / 40);
  });
});
