// The counting behind the fault VFS and the failing allocator, and the record of unsynced writes
// behind the power cuts.
//
// The armed plan and its counts are atomics: SQLite may call the allocator from any thread that
// uses it, and a test reads the counts from its own. The unsynced writes are kept per file name
// behind one mutex: every connection to a database opens its own handle on the same -wal.
#include "test_support/ostrel_core/faults.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace test_support {
namespace {

constexpr int kDisarmed = -1;

std::atomic<int> g_armed_kind{kDisarmed};
std::atomic<int> g_countdown{0};
std::atomic<bool> g_persistent{false};
std::atomic<int> g_calls{0};
std::atomic<int> g_injected{0};
std::atomic<int> g_injected_benign{0};
std::atomic<bool> g_durable{false};
// SQLite's benign-allocation regions nest; they belong to the thread that opens them.
thread_local int t_benign_depth = 0;
// Off from a power cut until restore_after_power_cut(), whether or not the cut is still armed.
std::atomic<bool> g_power_off{false};

// Counts one call of `kind`; true when that call is to fail.
bool should_fail(FaultKind kind) {
  if (g_armed_kind.load(std::memory_order_acquire) != static_cast<int>(kind)) return false;
  const int n = g_calls.fetch_add(1) + 1;
  const int countdown = g_countdown.load();
  if (n != countdown && !(g_persistent.load() && n > countdown)) return false;
  g_injected.fetch_add(1);
  if (kind == FaultKind::kAllocation && t_benign_depth > 0) g_injected_benign.fetch_add(1);
  return true;
}

// ---- Power cuts --------------------------------------------------------------------------------

// What one write or truncation replaced: the bytes it overwrote (none past the old end) and the
// file's size before it. Undone newest first, these give back the file as it was synced.
struct Undo {
  sqlite3_int64 offset = 0;
  std::string replaced;
  sqlite3_int64 old_size = 0;
};

std::mutex g_power_lock;
std::map<std::string, std::vector<Undo>> g_unsynced;  // guarded by g_power_lock; by file name
// Every main database file opened through the VFS, whose -shm a cut leaves in doubt.
std::set<std::string> g_databases;  // guarded by g_power_lock

bool power_cut_armed() {
  return g_armed_kind.load(std::memory_order_acquire) == static_cast<int>(FaultKind::kPowerCut);
}

// Counts one write, truncation or sync that has done its work; the power goes after the armed one.
void power_call_done() {
  if (!power_cut_armed()) return;
  if (g_calls.fetch_add(1) + 1 != g_countdown.load()) return;
  g_injected.fetch_add(1);
  g_power_off.store(true);
}

void forget_unsynced() {
  std::lock_guard lock(g_power_lock);
  g_unsynced.clear();
}

void restore_file(const std::string& name, const std::vector<Undo>& undos) {
  const int fd = ::open(name.c_str(), O_RDWR);
  if (fd < 0) return;  // deleted since (by the test): nothing to give back
  for (auto undo = undos.rbegin(); undo != undos.rend(); ++undo) {
    if (!undo->replaced.empty()) {
      (void)::pwrite(fd, undo->replaced.data(), undo->replaced.size(), static_cast<off_t>(undo->offset));
    }
    (void)::ftruncate(fd, static_cast<off_t>(undo->old_size));
  }
  ::close(fd);
}

// The wal-index as a crash leaves it: whatever the page cache held, which nobody may trust.
void scramble(const std::string& name) {
  const int fd = ::open(name.c_str(), O_RDWR);
  if (fd < 0) return;
  const off_t size = ::lseek(fd, 0, SEEK_END);
  const std::string junk(4096, '\xa5');
  for (off_t at = 0; at < size; at += static_cast<off_t>(junk.size())) {
    const auto n = static_cast<std::size_t>(std::min<off_t>(size - at, static_cast<off_t>(junk.size())));
    (void)::pwrite(fd, junk.data(), n, at);
  }
  ::close(fd);
}

// ---- Allocator -------------------------------------------------------------------------------

sqlite3_mem_methods g_default_memory{};

void* fault_malloc(int size) {
  if (should_fail(FaultKind::kAllocation)) return nullptr;
  return g_default_memory.xMalloc(size);
}
void fault_free(void* p) { g_default_memory.xFree(p); }
void* fault_realloc(void* p, int size) {
  if (should_fail(FaultKind::kAllocation)) return nullptr;
  return g_default_memory.xRealloc(p, size);
}
int fault_size(void* p) { return g_default_memory.xSize(p); }
int fault_roundup(int size) { return g_default_memory.xRoundup(size); }
int fault_init(void*) { return g_default_memory.xInit(g_default_memory.pAppData); }
void fault_shutdown(void*) { g_default_memory.xShutdown(g_default_memory.pAppData); }

void benign_begin() { ++t_benign_depth; }
void benign_end() { --t_benign_depth; }

// ---- Files -----------------------------------------------------------------------------------

// The real file's object follows ours in the memory SQLite gives xOpen (see szOsFile).
struct FaultFile {
  sqlite3_file base;
  sqlite3_file* real;
  const char* name;  // as xOpen got it, valid until xClose; null for a temporary file
};

sqlite3_file* real_of(sqlite3_file* file) { return reinterpret_cast<FaultFile*>(file)->real; }
const sqlite3_io_methods& real_methods(sqlite3_file* file) { return *real_of(file)->pMethods; }

int file_close(sqlite3_file* f) { return real_methods(f).xClose(real_of(f)); }
int file_read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
  return real_methods(f).xRead(real_of(f), buffer, amount, offset);
}
const char* name_of(sqlite3_file* file) { return reinterpret_cast<FaultFile*>(file)->name; }

// Before a write or truncation while a power cut is armed: what it is about to replace.
void remember(sqlite3_file* f, sqlite3_int64 offset, sqlite3_int64 end) {
  if (!power_cut_armed() || name_of(f) == nullptr) return;
  Undo undo;
  undo.offset = offset;
  if (real_methods(f).xFileSize(real_of(f), &undo.old_size) != SQLITE_OK) undo.old_size = 0;
  if (end > undo.old_size) end = undo.old_size;
  if (end > offset) {
    undo.replaced.resize(static_cast<std::size_t>(end - offset));
    (void)real_methods(f).xRead(real_of(f), undo.replaced.data(), static_cast<int>(end - offset), offset);
  }
  std::lock_guard lock(g_power_lock);
  g_unsynced[name_of(f)].push_back(std::move(undo));
}

int file_write(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
  if (should_fail(FaultKind::kWrite) || g_power_off.load()) return SQLITE_IOERR_WRITE;
  remember(f, offset, offset + amount);
  const int rc = real_methods(f).xWrite(real_of(f), buffer, amount, offset);
  power_call_done();
  return rc;
}
int file_truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (should_fail(FaultKind::kWrite) || g_power_off.load()) return SQLITE_IOERR_TRUNCATE;
  sqlite3_int64 old_size = 0;
  if (real_methods(f).xFileSize(real_of(f), &old_size) != SQLITE_OK) old_size = size;
  remember(f, size, old_size);
  const int rc = real_methods(f).xTruncate(real_of(f), size);
  power_call_done();
  return rc;
}
int file_sync(sqlite3_file* f, int flags) {
  if (should_fail(FaultKind::kSync) || g_power_off.load()) return SQLITE_IOERR_FSYNC;
  if (power_cut_armed() && name_of(f) != nullptr) {
    std::lock_guard lock(g_power_lock);
    g_unsynced.erase(name_of(f));
  }
  int rc = SQLITE_OK;
  if (g_durable.load()) rc = real_methods(f).xSync(real_of(f), flags);
  power_call_done();
  return rc;
}
int file_size(sqlite3_file* f, sqlite3_int64* size) { return real_methods(f).xFileSize(real_of(f), size); }
int file_lock(sqlite3_file* f, int level) { return real_methods(f).xLock(real_of(f), level); }
int file_unlock(sqlite3_file* f, int level) { return real_methods(f).xUnlock(real_of(f), level); }
int file_check_reserved(sqlite3_file* f, int* out) { return real_methods(f).xCheckReservedLock(real_of(f), out); }
int file_control(sqlite3_file* f, int op, void* arg) { return real_methods(f).xFileControl(real_of(f), op, arg); }
int file_sector_size(sqlite3_file* f) { return real_methods(f).xSectorSize(real_of(f)); }
int file_device_characteristics(sqlite3_file* f) { return real_methods(f).xDeviceCharacteristics(real_of(f)); }
int file_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  if (real_methods(f).iVersion < 2) return SQLITE_IOERR_SHMMAP;
  return real_methods(f).xShmMap(real_of(f), region, size, extend, out);
}
int file_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  if (real_methods(f).iVersion < 2) return SQLITE_IOERR_SHMLOCK;
  return real_methods(f).xShmLock(real_of(f), offset, n, flags);
}
void file_shm_barrier(sqlite3_file* f) {
  if (real_methods(f).iVersion >= 2) real_methods(f).xShmBarrier(real_of(f));
}
int file_shm_unmap(sqlite3_file* f, int delete_flag) {
  if (real_methods(f).iVersion < 2) return SQLITE_OK;
  return real_methods(f).xShmUnmap(real_of(f), delete_flag);
}
int file_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  if (real_methods(f).iVersion < 3) {
    *out = nullptr;
    return SQLITE_OK;
  }
  return real_methods(f).xFetch(real_of(f), offset, amount, out);
}
int file_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) {
  if (real_methods(f).iVersion < 3) return SQLITE_OK;
  return real_methods(f).xUnfetch(real_of(f), offset, p);
}

const sqlite3_io_methods kFileMethods = {
    3,
    file_close,
    file_read,
    file_write,
    file_truncate,
    file_sync,
    file_size,
    file_lock,
    file_unlock,
    file_check_reserved,
    file_control,
    file_sector_size,
    file_device_characteristics,
    file_shm_map,
    file_shm_lock,
    file_shm_barrier,
    file_shm_unmap,
    file_fetch,
    file_unfetch,
};

// ---- VFS -------------------------------------------------------------------------------------

// Every call reaches the real VFS with the real VFS object: the unix VFS keeps its own data in
// pAppData.
sqlite3_vfs* g_real_vfs = nullptr;
sqlite3_vfs g_fault_vfs{};

int vfs_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* ours = reinterpret_cast<FaultFile*>(file);
  ours->real = reinterpret_cast<sqlite3_file*>(ours + 1);
  ours->real->pMethods = nullptr;
  ours->name = name;
  if (name != nullptr && (flags & SQLITE_OPEN_MAIN_DB) != 0) {
    std::lock_guard lock(g_power_lock);
    g_databases.insert(name);
  }
  const int rc = g_real_vfs->xOpen(g_real_vfs, name, ours->real, flags, out_flags);
  // SQLite calls xClose exactly when pMethods is set, whatever xOpen returned.
  ours->base.pMethods = ours->real->pMethods != nullptr ? &kFileMethods : nullptr;
  return rc;
}
int vfs_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  if (g_power_off.load()) return SQLITE_IOERR_DELETE;
  if (power_cut_armed()) {
    std::lock_guard lock(g_power_lock);
    g_unsynced.erase(name);
  }
  return g_real_vfs->xDelete(g_real_vfs, name, sync_dir);
}
int vfs_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_real_vfs->xAccess(g_real_vfs, name, flags, out);
}
int vfs_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return g_real_vfs->xFullPathname(g_real_vfs, name, size, out);
}
void* vfs_dl_open(sqlite3_vfs*, const char* name) { return g_real_vfs->xDlOpen(g_real_vfs, name); }
void vfs_dl_error(sqlite3_vfs*, int size, char* out) { g_real_vfs->xDlError(g_real_vfs, size, out); }
void (*vfs_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return g_real_vfs->xDlSym(g_real_vfs, handle, symbol);
}
void vfs_dl_close(sqlite3_vfs*, void* handle) { g_real_vfs->xDlClose(g_real_vfs, handle); }
int vfs_randomness(sqlite3_vfs*, int size, char* out) { return g_real_vfs->xRandomness(g_real_vfs, size, out); }
int vfs_sleep(sqlite3_vfs*, int microseconds) { return g_real_vfs->xSleep(g_real_vfs, microseconds); }
int vfs_current_time(sqlite3_vfs*, double* out) { return g_real_vfs->xCurrentTime(g_real_vfs, out); }
int vfs_last_error(sqlite3_vfs*, int size, char* out) { return g_real_vfs->xGetLastError(g_real_vfs, size, out); }
int vfs_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) { return g_real_vfs->xCurrentTimeInt64(g_real_vfs, out); }
int vfs_set_system_call(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call) {
  return g_real_vfs->xSetSystemCall(g_real_vfs, name, call);
}
sqlite3_syscall_ptr vfs_get_system_call(sqlite3_vfs*, const char* name) {
  return g_real_vfs->xGetSystemCall(g_real_vfs, name);
}
const char* vfs_next_system_call(sqlite3_vfs*, const char* name) {
  return g_real_vfs->xNextSystemCall(g_real_vfs, name);
}

int register_vfs() {
  g_real_vfs = sqlite3_vfs_find(nullptr);
  if (g_real_vfs == nullptr) return SQLITE_ERROR;
  // The shim forwards the calls of the version-3 interface; the unix VFS has them all.
  if (g_real_vfs->iVersion < 3) return SQLITE_ERROR;
  g_fault_vfs.iVersion = 3;
  g_fault_vfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + g_real_vfs->szOsFile;
  g_fault_vfs.mxPathname = g_real_vfs->mxPathname;
  g_fault_vfs.zName = kFaultVfsName;
  g_fault_vfs.xOpen = vfs_open;
  g_fault_vfs.xDelete = vfs_delete;
  g_fault_vfs.xAccess = vfs_access;
  g_fault_vfs.xFullPathname = vfs_full_pathname;
  g_fault_vfs.xDlOpen = vfs_dl_open;
  g_fault_vfs.xDlError = vfs_dl_error;
  g_fault_vfs.xDlSym = vfs_dl_sym;
  g_fault_vfs.xDlClose = vfs_dl_close;
  g_fault_vfs.xRandomness = vfs_randomness;
  g_fault_vfs.xSleep = vfs_sleep;
  g_fault_vfs.xCurrentTime = vfs_current_time;
  g_fault_vfs.xGetLastError = vfs_last_error;
  g_fault_vfs.xCurrentTimeInt64 = vfs_current_time_int64;
  g_fault_vfs.xSetSystemCall = vfs_set_system_call;
  g_fault_vfs.xGetSystemCall = vfs_get_system_call;
  g_fault_vfs.xNextSystemCall = vfs_next_system_call;
  return sqlite3_vfs_register(&g_fault_vfs, 0);
}

int install_once() {
  int rc = sqlite3_config(SQLITE_CONFIG_GETMALLOC, &g_default_memory);
  if (rc != SQLITE_OK) return rc;
  static const sqlite3_mem_methods kFaultMemory = {
      fault_malloc, fault_free, fault_realloc, fault_size, fault_roundup, fault_init, fault_shutdown, nullptr,
  };
  rc = sqlite3_config(SQLITE_CONFIG_MALLOC, &kFaultMemory);
  if (rc != SQLITE_OK) return rc;
  // A connection's lookaside slots would serve most small allocations without the allocator, out
  // of the faults' reach.
  rc = sqlite3_config(SQLITE_CONFIG_LOOKASIDE, 0, 0);
  if (rc != SQLITE_OK) return rc;
  rc = sqlite3_initialize();
  if (rc != SQLITE_OK) return rc;
  sqlite3_test_control(SQLITE_TESTCTRL_BENIGN_MALLOC_HOOKS, benign_begin, benign_end);
  return register_vfs();
}

}  // namespace

const char* fault_kind_name(FaultKind kind) {
  switch (kind) {
    case FaultKind::kWrite: return "write";
    case FaultKind::kSync: return "sync";
    case FaultKind::kAllocation: return "allocation";
    case FaultKind::kPowerCut: return "power cut";
  }
  return "?";
}

int install_sqlite_faults() {
  static const int rc = install_once();
  return rc;
}

void arm_fault(const FaultPlan& plan) {
  g_armed_kind.store(kDisarmed, std::memory_order_release);
  g_countdown.store(plan.countdown);
  g_persistent.store(plan.persistent);
  g_calls.store(0);
  g_injected.store(0);
  g_injected_benign.store(0);
  forget_unsynced();
  g_power_off.store(false);
  g_armed_kind.store(static_cast<int>(plan.kind), std::memory_order_release);
}

int make_fault_vfs_default() { return sqlite3_vfs_register(&g_fault_vfs, 1); }

void restore_after_power_cut() {
  if (g_power_off.load()) {
    std::lock_guard lock(g_power_lock);
    for (const auto& [name, undos] : g_unsynced) restore_file(name, undos);
    for (const std::string& database : g_databases) scramble(database + "-shm");
  }
  forget_unsynced();
  g_power_off.store(false);
}

FaultReport fault_report() { return FaultReport{g_calls.load(), g_injected.load(), g_injected_benign.load()}; }

void set_fault_vfs_durable(bool durable) { g_durable.store(durable); }

FaultReport disarm_fault() {
  const bool was_power_cut = power_cut_armed();
  g_armed_kind.store(kDisarmed, std::memory_order_release);
  // Without a cut the writes since arming stand; with one, they wait for the restore.
  if (was_power_cut && !g_power_off.load()) forget_unsynced();
  return fault_report();
}

}  // namespace test_support
