/*
 * Formats what the tool prints and writes it to two file descriptors. The free functions build the
 * JSON text of an answer without its line break; Output adds the break and passes the whole text
 * to write_whole, where a single mutex covers both descriptors. A caller therefore hands over one
 * complete line per call.
 */
#include "output.hpp"

#include <unistd.h>

#include <cerrno>

namespace ostrel_sync {

void Output::line(std::string_view line) {
  std::string text(line);
  text += '\n';
  write_whole(out_, std::move(text));
}

void Output::diagnostic(std::string_view text) {
  std::string message = "ostrel-sync: ";
  message += text;
  message += '\n';
  write_whole(err_, std::move(message));
}

// Takes the text by value, complete with its line break, so that formatting happens before the
// lock is taken.
void Output::write_whole(int fd, std::string text) {
  std::lock_guard guard(lock_);
  // A pipe takes a short line in one write; the loop only matters for a line longer than the pipe
  // holds, and the lock keeps other lines out of it even then.
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    // A signal that arrives before anything is written makes write fail with EINTR; the same bytes
    // are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nobody reads any more; there is nowhere to report it
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string ok_line(std::string_view word) {
  json::Writer w;
  w.begin_object().key("ok").string(word).end_object();
  return w.take();
}

std::string error_line(std::string_view text) {
  json::Writer w;
  w.begin_object().key("error").string(text).end_object();
  return w.take();
}

std::string status_line(const ostrel::client::SyncStatusData& status) {
  // The wrapper is put together by hand because write_sync_status_json appends to a string and not
  // to a json::Writer.
  std::string line = R"({"status":)";
  ostrel::client::write_sync_status_json(status, line);
  line += '}';
  return line;
}

std::string upload_line(const std::vector<ostrel::client::CrudEntry>& entries) {
  json::Writer w;
  w.begin_object().key("upload").begin_array();
  for (const ostrel::client::CrudEntry& entry : entries) ostrel::client::write_crud_entry_json(entry, w);
  w.end_array().end_object();
  return w.take();
}

void write_column(sqlite3_stmt* statement, int i, json::Writer& out) {
  switch (sqlite3_column_type(statement, i)) {
    case SQLITE_INTEGER: out.integer(sqlite3_column_int64(statement, i)); return;
    case SQLITE_FLOAT: out.floating(sqlite3_column_double(statement, i)); return;
    case SQLITE_NULL: out.null(); return;
    case SQLITE_BLOB: {
      static constexpr char kHex[] = "0123456789abcdef";
      const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(statement, i));
      const int size = sqlite3_column_bytes(statement, i);
      std::string hex;
      hex.reserve(static_cast<std::size_t>(size) * 2);
      // High digit first: the byte 0xa7 becomes "a7". An empty blob may come back as a null
      // pointer, which the loop does not touch at size 0.
      for (int k = 0; k < size; ++k) {
        hex += kHex[bytes[k] >> 4];
        hex += kHex[bytes[k] & 0xf];
      }
      out.string(hex);
      return;
    }
    default: {
      // The text is fetched before its length, since sqlite3_column_text may convert the value and
      // the byte count must be that of the converted form.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
      out.string(std::string_view(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(statement, i))));
      return;
    }
  }
}

}  // namespace ostrel_sync
