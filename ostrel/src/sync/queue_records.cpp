// The changed-table list of the update hooks and the data text of one queued change.
#include <unordered_set>
#include <utility>

#include "base/try.hpp"
#include "json/record.hpp"
#include "sync/records.hpp"

namespace ostrel::client {
namespace {

using json::ArrayForm;
using json::Presence;
using json::Reader;
using json::RecordShape;
using json::Status;

// Kept in the order of UpdateType, since read_crud_record casts the matched index to the enum. The
// check below covers all three names.
constexpr std::string_view kUpdateTypeNames[] = {"PUT", "PATCH", "DELETE"};
static_assert(kUpdateTypeNames[static_cast<std::size_t>(UpdateType::kPut)] == "PUT" &&
              kUpdateTypeNames[static_cast<std::size_t>(UpdateType::kPatch)] == "PATCH" &&
              kUpdateTypeNames[static_cast<std::size_t>(UpdateType::kDelete)] == "DELETE");

// Column name to value; null is none.
Status read_columns(Reader& r, std::optional<json::Object>& out) {
  // Null is dealt with first because it is a valid value here, while the kind check below accepts
  // nothing but an object. An empty object is not the same as null: it leaves `out` set, with no
  // columns in it.
  QUORVEL_TRY_ASSIGN(const bool null, r.skip_null());
  if (null) {
    out.reset();
    return {};
  }
  QUORVEL_TRY_ASSIGN(const json::ValueKind kind, r.peek());
  // The kind is checked before the value is read, which is also what makes the call to
  // value.object() below valid.
  if (kind != json::ValueKind::kObject) return r.reject("a map");
  QUORVEL_TRY_ASSIGN(json::Value value, json::read_value(r));
  out = std::move(value.object());
  return {};
}

json::Result<CrudData> read_crud_record(Reader& r) {
  enum class F : std::uint8_t { kOp, kType, kId, kData, kMetadata, kOld };
  static constexpr auto kFields = json::named_fields<F>({
      {F::kOp, "op"},
      {F::kType, "type"},
      {F::kId, "id"},
      {F::kData, "data", Presence::kOptional},
      {F::kMetadata, "metadata", Presence::kOptional},
      {F::kOld, "old", Presence::kOptional},
  });
  // The field list above marks data, metadata and old as optional; op, type and id carry no such
  // mark.
  static constexpr RecordShape kShape{"CrudData", kFields, ArrayForm::kAllFields};
  CrudData crud;
  QUORVEL_TRY(json::read_record(r, kShape, [&](std::size_t field, Reader& in) -> Status {
    switch (kFields.id(field)) {
      case F::kOp: {
        // "PATCH" gives index 1, which the cast turns into UpdateType::kPatch.
        QUORVEL_TRY_ASSIGN(const std::size_t op, json::read_unit_variant(in, kUpdateTypeNames));
        crud.op = static_cast<UpdateType>(op);
        return {};
      }
      case F::kType: return in.read(crud.type);
      case F::kId: return in.read(crud.id);
      case F::kData: return read_columns(in, crud.data);
      case F::kMetadata: return in.read(crud.metadata);
      case F::kOld: return read_columns(in, crud.old);
    }
    std::unreachable();
  }));
  return crud;
}

json::Result<ChangedTables> read_table_names(Reader& r) {
  // A set drops repeats and order: ["a","b","a"] ends up as the two names a and b.
  std::unordered_set<std::string> names;
  QUORVEL_TRY(json::read_list(r, [&](Reader& in) -> Status {
    QUORVEL_TRY_ASSIGN(std::string name, in.read_string());
    names.insert(std::move(name));
    return {};
  }));
  // The set is moved, not copied, into a shared object. Its const type lets several holders share
  // one set without any of them changing it for the others.
  return std::make_shared<const std::unordered_set<std::string>>(std::move(names));
}

}  // namespace

json::Result<ChangedTables> read_changed_tables(std::string_view text) {
  return json::read_document(text, read_table_names);
}

json::Result<CrudData> read_crud_data(std::string_view text) { return json::read_document(text, read_crud_record); }

}  // namespace ostrel::client
