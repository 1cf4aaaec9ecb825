// The page's view of the native sync status record ({ core, dataFlow }).
import type { SyncStatusRecord } from "../native";

export const FULL_SYNC_PRIORITY = 2147483647;

export interface SyncError {
  name: string;
  message: string;
}

interface PriorityEntryRecord {
  priority: number;
  has_synced?: boolean;
  last_synced_at?: number | null;
}

interface BucketRecord {
  priority: number;
  at_last: number;
  since_last: number;
  target_count: number;
}

export interface PriorityStatusEntry {
  priority: number;
  hasSynced?: boolean;
  lastSyncedAt?: Date;
}

export interface DataFlowStatus {
  downloading: boolean;
  uploading: boolean;
  downloadError?: SyncError | null;
  uploadError?: SyncError | null;
}

// Microseconds since the epoch, as the engine keeps them.
const toDate = (micros: number | null | undefined) =>
  micros === null || micros === undefined ? undefined : new Date(micros / 1000);

export class DownloadProgress {
  constructor(readonly buckets: Record<string, BucketRecord>) {}

  untilPriority(priority: number) {
    let downloaded = 0;
    let total = 0;
    for (const bucket of Object.values(this.buckets)) {
      if (bucket.priority > priority) continue;
      downloaded += bucket.since_last;
      total += bucket.target_count - bucket.at_last;
    }
    return {
      downloadedOperations: downloaded,
      totalOperations: total,
      downloadedFraction: total === 0 ? 0 : downloaded / total,
    };
  }

  get downloadedOperations() {
    return this.untilPriority(FULL_SYNC_PRIORITY).downloadedOperations;
  }

  get totalOperations() {
    return this.untilPriority(FULL_SYNC_PRIORITY).totalOperations;
  }

  get downloadedFraction() {
    return this.untilPriority(FULL_SYNC_PRIORITY).downloadedFraction;
  }
}

export class SyncStatus {
  readonly core: Record<string, unknown> | undefined;
  readonly dataFlow: Record<string, unknown>;

  constructor(record: SyncStatusRecord = {}) {
    this.core = record.core ?? undefined;
    this.dataFlow = record.dataFlow ?? {};
  }

  get connected(): boolean {
    return this.core?.connected === true;
  }

  get connecting(): boolean {
    return this.core?.connecting === true;
  }

  get downloading(): boolean {
    return this.core?.downloading !== undefined && this.core?.downloading !== null;
  }

  get uploading(): boolean {
    return this.dataFlow.uploading === true;
  }

  get downloadError(): SyncError | null | undefined {
    return this.dataFlow.downloadError as SyncError | null | undefined;
  }

  get uploadError(): SyncError | null | undefined {
    return this.dataFlow.uploadError as SyncError | null | undefined;
  }

  get dataFlowStatus(): DataFlowStatus {
    return {
      downloading: this.downloading,
      uploading: this.uploading,
      downloadError: this.downloadError,
      uploadError: this.uploadError,
    };
  }

  get priorityStatusEntries(): PriorityStatusEntry[] {
    const entries = (this.core?.priority_status as PriorityEntryRecord[] | undefined) ?? [];
    return entries.map((e) => ({
      priority: e.priority,
      hasSynced: e.has_synced,
      lastSyncedAt: toDate(e.last_synced_at),
    }));
  }

  #fullSync(): PriorityEntryRecord | undefined {
    const entries = (this.core?.priority_status as PriorityEntryRecord[] | undefined) ?? [];
    return entries.find((e) => e.priority >= FULL_SYNC_PRIORITY);
  }

  get hasSynced(): boolean | undefined {
    if (!this.core) return undefined;
    return this.#fullSync()?.has_synced ?? false;
  }

  get lastSyncedAt(): Date | undefined {
    if (!this.core) return undefined;
    return toDate(this.#fullSync()?.last_synced_at);
  }

  get downloadProgress(): DownloadProgress | null {
    const downloading = this.core?.downloading as { buckets?: Record<string, BucketRecord> } | null | undefined;
    if (downloading === null || downloading === undefined) return null;
    return new DownloadProgress(downloading.buckets ?? {});
  }

  getMessage(): string {
    return `SyncStatus<connected: ${this.connected} connecting: ${this.connecting} lastSyncedAt: ${this.lastSyncedAt} hasSynced: ${this.hasSynced}. Downloading: ${this.downloading}. Uploading: ${this.uploading}. UploadError: ${this.uploadError}, DownloadError?: ${this.downloadError}>`;
  }

  toJSON() {
    return {
      ...this.core,
      dataFlow: { uploading: this.uploading, uploadError: this.uploadError, downloadError: this.downloadError },
    };
  }
}
