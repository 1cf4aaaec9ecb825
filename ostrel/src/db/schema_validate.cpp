// The checks of a structured schema. They stop at the first failure, so their order decides which
// message a schema with several faults gets.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/try.hpp"
#include "ostrel/schema.hpp"

namespace ostrel::client {
namespace {

// With the implicit id, SQLite's default limit of 2000 columns per table or view.
constexpr std::size_t kMaxColumns = 1999;

std::unexpected<OstrelError> argument_error(std::string text) {
  return std::unexpected(OstrelError(ArgumentError{std::move(text)}));
}

// The code point of the well-formed UTF-8 sequence at text[i], advancing i past it. An ill-formed
// byte is skipped alone and read as 0xFFFFFFFF, which no check matches; writing the document
// refuses such a text anyway.
std::uint32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  int length = 0;
  std::uint32_t cp = 0;
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
  }
  if (length == 0 || i + static_cast<std::size_t>(length) > text.size()) {
    ++i;
    return 0xFFFFFFFF;
  }
  for (int k = 1; k < length; ++k) {
    const unsigned char c = byte(i + static_cast<std::size_t>(k));
    if ((c & 0xC0) != 0x80) {
      ++i;
      return 0xFFFFFFFF;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += static_cast<std::size_t>(length);
  return cp;
}

// Unicode's White_Space characters.
bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// The punctuation a name may not hold besides white space: quotes and the characters that split or
// address names in SQL and JSON paths.
bool is_reserved(std::uint32_t cp) {
  switch (cp) {
    case '"':
    case '#':
    case '%':
    case '\'':
    case ',':
    case '.':
    case '[':
    case ']': return true;
    default: return false;
  }
}

Status check_name_characters(std::string_view name, std::string_view kind) {
  for (std::size_t i = 0; i < name.size();) {
    const std::uint32_t cp = next_code_point(name, i);
    if (is_white_space(cp) || is_reserved(cp)) {
      return argument_error("Name for " + std::string(kind) + " (" + std::string(name) +
                            ") contains invalid characters.");
    }
  }
  return {};
}

Status check_options(const TableOptions& options) {
  if (options.local_only && options.track_metadata) {
    return argument_error("Can't track metadata for local-only tables");
  }
  if (options.local_only && options.track_previous_values) {
    return argument_error("Can't track old values for local-only tables");
  }
  return {};
}

Status check_table(const Table& table) {
  if (table.columns.size() > kMaxColumns) {
    return argument_error("Has more than " + std::to_string(kMaxColumns) + " columns, which is not supported");
  }
  QUORVEL_TRY(check_name_characters(table.name, "table"));
  if (table.view_name_override) QUORVEL_TRY(check_name_characters(*table.view_name_override, "table view"));
  QUORVEL_TRY(check_options(table.options));

  std::unordered_set<std::string_view> columns{"id"};
  for (const Column& column : table.columns) {
    if (column.name == "id") {
      return argument_error("id column is automatically added, custom id columns are not supported");
    }
    if (!columns.insert(column.name).second) return argument_error("Duplicate column: " + column.name);
    QUORVEL_TRY(check_name_characters(column.name, "column"));
  }

  std::unordered_set<std::string_view> indexes;
  for (const Index& index : table.indexes) {
    if (!indexes.insert(index.name).second) return argument_error("Duplicate index: " + index.name);
    QUORVEL_TRY(check_name_characters(index.name, "index"));
    for (const IndexedColumn& column : index.columns) {
      if (!columns.contains(column.name)) {
        return argument_error("Column: " + column.name + " not found for index " + index.name);
      }
    }
  }
  return {};
}

}  // namespace

Status validate_schema(const StructuredSchema& schema) {
  // Tables and raw tables share one name space: both name the row types of downloaded rows.
  std::unordered_set<std::string_view> names;
  for (const Table& table : schema.tables) {
    if (!names.insert(table.name).second) return argument_error("Duplicate table name: " + table.name);
    QUORVEL_TRY(check_table(table));
  }
  for (const RawTable& raw : schema.raw_tables) {
    if (!names.insert(raw.name).second) return argument_error("Duplicate table name: " + raw.name);
    if (raw.schema) {
      QUORVEL_TRY(check_options(raw.schema->options));
    } else if (!raw.put || !raw.del) {
      return argument_error("Raw tables without a schema need to provide put and delete statements.");
    }
  }
  return {};
}

}  // namespace ostrel::client
