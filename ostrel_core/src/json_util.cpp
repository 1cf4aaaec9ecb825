// ostrel_json_merge and ostrel_strip_subtype: the triggers' helpers for building a change's data.
#include <string>
#include <string_view>

#include "functions.hpp"

namespace ostrel::core {

// Splices the members of object texts into one object, without parsing: objects that share a key
// give an object with the key twice.
void sql_json_merge(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc == 0) {
    sqlite3_result_text(ctx, "{}", 2, SQLITE_STATIC);
    return;
  }
  std::string out = "{";
  for (int i = 0; i < argc; ++i) {
    const unsigned char* raw = sqlite3_value_text(argv[i]);
    const std::string_view text = raw ? std::string_view(reinterpret_cast<const char*>(raw),
                                                         static_cast<std::size_t>(sqlite3_value_bytes(argv[i])))
                                      : std::string_view();
    if (raw == nullptr || text.size() < 2 || text.front() != '{' || text.back() != '}') {
      return report_function_error(ctx, "ostrel_json_merge", error_invalid_argument("Expected json object"));
    }
    const std::string_view members = text.substr(1, text.size() - 2);
    if (members.empty()) continue;
    if (out.size() > 1) out += ',';
    out += members;
  }
  out += '}';
  sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  sqlite3_result_subtype(ctx, kJsonSubtype);
}

void sql_strip_subtype(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
  sqlite3_result_value(ctx, argv[0]);
  sqlite3_result_subtype(ctx, 0);
}

}  // namespace ostrel::core
