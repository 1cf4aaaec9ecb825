// Raw-table declarations: the statements that write a synced row type into a table the
// application owns, and the options of its local changes.
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/try.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "schema/reader.hpp"
#include "schema/table_options.hpp"

namespace ostrel::core {
namespace {

using json::ArrayForm;
using json::Presence;
using json::RecordShape;

// The order here must be that of PendingStatementParam::Kind, because read_param casts the index
// of the matched name straight to the enum.
constexpr std::array<std::string_view, 3> kParamVariants = {"Id", "Column", "Rest"};
// Reordering either the names or the enum stops the build here instead of silently turning one
// kind of parameter into another.
static_assert(kParamVariants[static_cast<std::size_t>(PendingStatementParam::Kind::kId)] == "Id" &&
              kParamVariants[static_cast<std::size_t>(PendingStatementParam::Kind::kColumn)] == "Column" &&
              kParamVariants[static_cast<std::size_t>(PendingStatementParam::Kind::kRest)] == "Rest");

// Reads one parameter, given either bare or with a payload. Column needs the payload, its column
// name. Id and Rest take both forms, but their payload has to be null.
json::Result<PendingStatementParam> read_param(json::Reader& r) {
  QUORVEL_TRY_ASSIGN(auto head, r.begin_variant());
  QUORVEL_TRY_ASSIGN(auto index, r.located(json::match_variant(head.name.text, kParamVariants)));
  PendingStatementParam param;
  param.kind = static_cast<PendingStatementParam::Kind>(index);
  // A bare variant returns from this branch without end_variant, which closes only the form that
  // has a payload.
  if (!head.has_payload) {
    if (param.kind == PendingStatementParam::Kind::kColumn) {
      return r.fail(json::invalid_type(json::kFoundUnitVariant, json::kExpectNewtypeVariant));
    }
    return param;
  }
  if (param.kind == PendingStatementParam::Kind::kColumn) {
    QUORVEL_TRY(r.read(param.column));
  } else {
    QUORVEL_TRY(r.read_null(json::kExpectUnit));
  }
  QUORVEL_TRY(r.end_variant());
  return param;
}

// Reads the SQL text and its parameters, then derives the rest description from the finished list.
// The result is shared as const, so a declared statement can be handed to several holders and none
// of them can change it.
json::Result<std::shared_ptr<const PendingStatement>> read_pending_statement(json::Reader& r) {
  enum class Id : std::uint8_t { kSql, kParams };
  static constexpr auto kFields = json::named_fields<Id>({{Id::kSql, "sql"}, {Id::kParams, "params"}});
  static constexpr RecordShape kShape{"PendingStatementSource", kFields, ArrayForm::kDefaultsAtEnd};
  auto statement = std::make_shared<PendingStatement>();
  QUORVEL_TRY(json::read_record(r, kShape, [&](std::size_t field, json::Reader& in) -> json::Status {
    switch (kFields.id(field)) {
      case Id::kSql: return in.read(statement->sql);
      case Id::kParams:
        statement->params.clear();
        return json::read_list(in, [&](json::Reader& element) -> json::Status {
          QUORVEL_TRY_ASSIGN(PendingStatementParam param, read_param(element));
          statement->params.push_back(std::move(param));
          return {};
        });
    }
    std::unreachable();
  }));
  // The rest description is set only when at least one parameter is Rest. Other statements skip
  // the work, and their named columns are not collected.
  const bool has_rest = std::any_of(statement->params.begin(), statement->params.end(),
                                    [](const auto& p) { return p.kind == PendingStatementParam::Kind::kRest; });
  if (has_rest) {
    RestColumns rest;
    // Positions are zero-based indexes into params. For the parameters Id, Column "a", Rest, this
    // gives named_columns {"id", "a"} and rest_positions {2}.
    for (std::size_t i = 0; i < statement->params.size(); ++i) {
      const PendingStatementParam& p = statement->params[i];
      switch (p.kind) {
        // An Id parameter carries no column name, so the name "id" is entered by hand to count as
        // named like the others.
        case PendingStatementParam::Kind::kId: rest.named_columns.insert("id"); break;
        case PendingStatementParam::Kind::kColumn: rest.named_columns.insert(p.column); break;
        case PendingStatementParam::Kind::kRest: rest.rest_positions.push_back(i); break;
      }
    }
    statement->rest = std::move(rest);
  }
  return std::shared_ptr<const PendingStatement>(std::move(statement));
}

// A null clears the pointer, which raw_table_put_statement and raw_table_delete_statement take to
// mean that the statement has to be inferred. A statement that fails to parse leaves `out` as it
// was.
json::Status read_optional_statement(json::Reader& r, std::shared_ptr<const PendingStatement>& out) {
  QUORVEL_TRY_ASSIGN(auto null, r.skip_null());
  if (null) {
    out.reset();
    return {};
  }
  QUORVEL_TRY_ASSIGN(auto statement, read_pending_statement(r));
  out = std::move(statement);
  return {};
}

// The held values are checked after the reader has passed them, so this error is built without a
// reader. read_raw_table passes it through r.locate.
std::unexpected<json::Error> invalid_type(const json::Value& found, std::string_view expected) {
  return json::fail(json::invalid_type(json::describe(found), expected));
}

// table_name and synced_columns from the held members (keys matched after their escapes are
// resolved); what is left stays held for the options.
json::Result<RawTableSchema> read_raw_table_schema(std::vector<HeldMember>& held) {
  RawTableSchema schema;
  // Separate flags are needed because a null member leaves its field unset. With "table_name":
  // null followed by "table_name": "x", a test of the field alone would miss the duplicate.
  bool seen_table_name = false;
  bool seen_synced_columns = false;
  std::vector<HeldMember> rest;
  for (HeldMember& member : held) {
    if (member.key == "table_name") {
      if (seen_table_name) return json::fail(json::duplicate_field("table_name"));
      seen_table_name = true;
      // Null means the same as an absent member. The table then has no local name, and trigger
      // creation and statement inference fail for it.
      if (member.value.is_null()) continue;
      if (member.value.kind() != json::ValueKind::kString) {
        return invalid_type(member.value, json::kExpectString);
      }
      schema.table_name = member.value.string();
    } else if (member.key == "synced_columns") {
      if (seen_synced_columns) return json::fail(json::duplicate_field("synced_columns"));
      seen_synced_columns = true;
      if (member.value.is_null()) continue;
      if (member.value.kind() != json::ValueKind::kArray) {
        return invalid_type(member.value, json::kExpectSequence);
      }
      std::vector<std::string> columns;
      for (const json::Value& element : member.value.array()) {
        if (element.kind() != json::ValueKind::kString) {
          return invalid_type(element, json::kExpectString);
        }
        columns.push_back(element.string());
      }
      // infer_raw_table_columns finds names by binary search and relies on this byte order. The
      // document's order is lost without harm, since generated SQL follows the local table's
      // column order.
      std::sort(columns.begin(), columns.end());
      schema.synced_columns = std::move(columns);
    } else {
      // This moves the members out of `held`, so the caller must not read that vector again.
      rest.push_back(std::move(member));
    }
  }
  QUORVEL_TRY_ASSIGN(auto options, read_table_options(rest));
  schema.options = std::move(options);
  return schema;
}

}  // namespace

// Named fields are read as they arrive, and other members are held until the record ends. That
// lets table_name, synced_columns and the options stand anywhere among the named fields, and lets
// them be judged together.
json::Result<RawTable> read_raw_table(json::Reader& r) {
  enum class Id : std::uint8_t { kName, kPut, kDelete, kClear };
  static constexpr auto kFields = json::named_fields<Id>({
      {Id::kName, "name"},
      {Id::kPut, "put", Presence::kOptional},
      {Id::kDelete, "delete", Presence::kOptional},
      {Id::kClear, "clear", Presence::kOptional},
  });
  static constexpr RecordShape kShape{"RawTable", kFields, ArrayForm::kNone};
  RawTable table;
  std::vector<HeldMember> held;
  QUORVEL_TRY(json::read_record(
      r, kShape,
      [&](std::size_t field, json::Reader& in) -> json::Status {
        switch (kFields.id(field)) {
          case Id::kName: return in.read(table.name);
          case Id::kPut: return read_optional_statement(in, table.put);
          case Id::kDelete: return read_optional_statement(in, table.del);
          case Id::kClear: return in.read(table.clear);
        }
        std::unreachable();
      },
      [&](json::StringToken key, json::Reader& in) { return hold_member(key, in, held); }));
  auto schema = read_raw_table_schema(held);
  // The error is unwrapped by hand rather than with the TRY macro because it must go through
  // r.locate before it is returned.
  if (!schema) return std::unexpected<json::Error>(r.locate(std::move(schema).error()));
  table.schema = std::move(*schema);
  return table;
}

}  // namespace ostrel::core
