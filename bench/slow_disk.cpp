// Every call goes to the default VFS with its own VFS object (the unix VFS keeps its data in
// pAppData); only xSync waits first. The file object of the default VFS follows ours in the memory
// SQLite gives xOpen (szOsFile is the sum of both).
#include "slow_disk.hpp"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace bench {
namespace {

// Set once, before the VFS is registered; syncs on any thread only read it afterwards.
std::chrono::milliseconds g_delay{0};
sqlite3_vfs* g_real = nullptr;
// SQLite keeps the pointer it is given at registration, so this object needs static storage.
sqlite3_vfs g_slow{};

// base must stay the first member: SQLite holds a pointer to it and real_of casts that back to the
// whole SlowFile. real points into the same block of memory, so neither is freed here.
struct SlowFile {
  sqlite3_file base;
  sqlite3_file* real;
};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<SlowFile*>(f)->real; }
const sqlite3_io_methods& io(sqlite3_file* f) { return *real_of(f)->pMethods; }

int file_close(sqlite3_file* f) { return io(f).xClose(real_of(f)); }
int file_read(sqlite3_file* f, void* b, int n, sqlite3_int64 at) { return io(f).xRead(real_of(f), b, n, at); }
int file_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 at) { return io(f).xWrite(real_of(f), b, n, at); }
int file_truncate(sqlite3_file* f, sqlite3_int64 size) { return io(f).xTruncate(real_of(f), size); }
// The wait is on the calling thread and comes on top of the real sync: with a delay of 5 ms, a
// sync that takes 2 ms lasts about 7 ms.
int file_sync(sqlite3_file* f, int flags) {
  std::this_thread::sleep_for(g_delay);
  return io(f).xSync(real_of(f), flags);
}
int file_size(sqlite3_file* f, sqlite3_int64* out) { return io(f).xFileSize(real_of(f), out); }
int file_lock(sqlite3_file* f, int level) { return io(f).xLock(real_of(f), level); }
int file_unlock(sqlite3_file* f, int level) { return io(f).xUnlock(real_of(f), level); }
int file_check_reserved(sqlite3_file* f, int* out) { return io(f).xCheckReservedLock(real_of(f), out); }
int file_control(sqlite3_file* f, int op, void* arg) { return io(f).xFileControl(real_of(f), op, arg); }
int file_sector_size(sqlite3_file* f) { return io(f).xSectorSize(real_of(f)); }
int file_device_characteristics(sqlite3_file* f) { return io(f).xDeviceCharacteristics(real_of(f)); }
// The mapping is the real VFS's own, so connections share the index of the write-ahead log just as
// they would without the shim.
int file_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return io(f).xShmMap(real_of(f), region, size, extend, out);
}
int file_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return io(f).xShmLock(real_of(f), offset, n, flags);
}
void file_shm_barrier(sqlite3_file* f) { io(f).xShmBarrier(real_of(f)); }
int file_shm_unmap(sqlite3_file* f, int delete_flag) { return io(f).xShmUnmap(real_of(f), delete_flag); }
int file_fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) { return io(f).xFetch(real_of(f), at, n, out); }
int file_unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) { return io(f).xUnfetch(real_of(f), at, p); }

// The entries go by position, in the order SQLite declares them. The leading 3 is the interface
// version, which tells SQLite that the shared-memory and fetch methods are there to be called.
const sqlite3_io_methods kMethods = {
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

// Opens the real file in the space behind ours and gives SQLite our methods only if the real file
// has some. The name is passed on as the same pointer, since SQLite can keep URI parameters behind
// its text, which a copy of the string would lose.
int vfs_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* ours = reinterpret_cast<SlowFile*>(file);
  // One SlowFile further on: with 8-byte pointers the struct takes 16 bytes, so the real file
  // object starts at byte 16.
  ours->real = reinterpret_cast<sqlite3_file*>(ours + 1);
  // Cleared first, so that an xOpen that fails without touching the field is seen as having set no
  // methods.
  ours->real->pMethods = nullptr;
  const int rc = g_real->xOpen(g_real, name, ours->real, flags, out_flags);
  // SQLite calls xClose exactly when pMethods is set, whatever xOpen returned.
  ours->base.pMethods = ours->real->pMethods != nullptr ? &kMethods : nullptr;
  return rc;
}
// A directory sync asked for by sync_dir happens inside the real xDelete and gets no added delay.
int vfs_delete(sqlite3_vfs*, const char* name, int sync_dir) { return g_real->xDelete(g_real, name, sync_dir); }
int vfs_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_real->xAccess(g_real, name, flags, out);
}
int vfs_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return g_real->xFullPathname(g_real, name, size, out);
}
void* vfs_dl_open(sqlite3_vfs*, const char* name) { return g_real->xDlOpen(g_real, name); }
void vfs_dl_error(sqlite3_vfs*, int size, char* out) { g_real->xDlError(g_real, size, out); }
void (*vfs_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return g_real->xDlSym(g_real, handle, symbol);
}
void vfs_dl_close(sqlite3_vfs*, void* handle) { g_real->xDlClose(g_real, handle); }
int vfs_randomness(sqlite3_vfs*, int size, char* out) { return g_real->xRandomness(g_real, size, out); }
int vfs_sleep(sqlite3_vfs*, int microseconds) { return g_real->xSleep(g_real, microseconds); }
int vfs_current_time(sqlite3_vfs*, double* out) { return g_real->xCurrentTime(g_real, out); }
int vfs_last_error(sqlite3_vfs*, int size, char* out) { return g_real->xGetLastError(g_real, size, out); }
int vfs_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) { return g_real->xCurrentTimeInt64(g_real, out); }
// g_real is passed as the VFS object here too, so an override lands in the real VFS's own table of
// system calls.
int vfs_set_system_call(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call) {
  return g_real->xSetSystemCall(g_real, name, call);
}
sqlite3_syscall_ptr vfs_get_system_call(sqlite3_vfs*, const char* name) { return g_real->xGetSystemCall(g_real, name); }
const char* vfs_next_system_call(sqlite3_vfs*, const char* name) { return g_real->xNextSystemCall(g_real, name); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "slow disk: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

// Reads the delay, finds the real VFS, fills g_slow and registers it last, when every field is
// ready for use. Install it once per process: afterwards the default is g_slow itself, and a
// second installation would make the forwarders call themselves without end.
int slow_disk_from_environment() {
  const char* text = std::getenv("QUORVEL_BENCH_SYNC_DELAY_MS");
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  const long ms = std::strtol(text, &end, 10);
  // The whole text must be a number from 0 to 10000. "5ms" stops at the m and is refused; a number
  // too large for long comes back as LONG_MAX and fails the upper bound.
  if (*end != '\0' || ms < 0 || ms > 10000) die(std::string("QUORVEL_BENCH_SYNC_DELAY_MS is no delay: ") + text);
  if (ms == 0) return 0;
  g_delay = std::chrono::milliseconds(ms);
  // Must come before the registration below, while the default is still the real VFS.
  g_real = sqlite3_vfs_find(nullptr);
  // The shim forwards the version-3 interface, which the unix VFS has whole.
  if (g_real == nullptr || g_real->iVersion < 3) die("no version-3 default VFS to wrap");
  g_slow.iVersion = 3;
  // SQLite allocates this many bytes for each open file, and vfs_open splits them: a real object
  // of 120 bytes behind a SlowFile of 16 needs 136.
  g_slow.szOsFile = static_cast<int>(sizeof(SlowFile)) + g_real->szOsFile;
  // SQLite sizes path buffers by this, and the real xFullPathname fills them, so the limit has to
  // be the real one.
  g_slow.mxPathname = g_real->mxPathname;
  g_slow.zName = "quorvel_bench_slow_disk";
  g_slow.xOpen = vfs_open;
  g_slow.xDelete = vfs_delete;
  g_slow.xAccess = vfs_access;
  g_slow.xFullPathname = vfs_full_pathname;
  g_slow.xDlOpen = vfs_dl_open;
  g_slow.xDlError = vfs_dl_error;
  g_slow.xDlSym = vfs_dl_sym;
  g_slow.xDlClose = vfs_dl_close;
  g_slow.xRandomness = vfs_randomness;
  g_slow.xSleep = vfs_sleep;
  g_slow.xCurrentTime = vfs_current_time;
  g_slow.xGetLastError = vfs_last_error;
  g_slow.xCurrentTimeInt64 = vfs_current_time_int64;
  g_slow.xSetSystemCall = vfs_set_system_call;
  g_slow.xGetSystemCall = vfs_get_system_call;
  g_slow.xNextSystemCall = vfs_next_system_call;
  // The 1 makes it the default, which connections opened without naming a VFS use.
  if (sqlite3_vfs_register(&g_slow, 1) != SQLITE_OK) die("could not register the VFS");
  return static_cast<int>(ms);
}

}  // namespace bench
