/*
 * Reads the records of the fixture: schemas with their tables and columns, oplog entries, lines of
 * several kinds, parameters and counters. A record reader declares an enum, a field list and a
 * shape, then lets json::read_record drive a callback that stores each field by its Id. Larger
 * records reach smaller ones through read_list_of. Variants are read by name first, and the name
 * decides how the payload is read. The first error ends the read and is returned unchanged.
 */
#include "fixture_records.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/try.hpp"

namespace fixture {
namespace {

// Adapts a function that returns one item to json::read_list, which wants a callback returning a
// status. Old contents of out are cleared first, and after an error out holds the items read
// before it.
template <class T, class F>
json::Status read_list_of(json::Reader& r, std::vector<T>& out, F read_one) {
  out.clear();
  return json::read_list(r, [&](json::Reader& in) -> json::Status {
    auto item = read_one(in);
    if (!item) return std::unexpected(std::move(item).error());
    out.push_back(std::move(*item));
    return {};
  });
}

// The id is written as a string holding a decimal number. out is assigned after both steps have
// succeeded, so a failure leaves it alone.
json::Status read_op_id(json::Reader& r, std::int64_t& out) {
  auto text = r.read_string_token();
  if (!text) return std::unexpected(std::move(text).error());
  auto id = r.located(json::parse_decimal_int64(text->text));
  if (!id) return std::unexpected(std::move(id).error());
  out = *id;
  return {};
}

// A null clears the value; anything else must be an id. skip_null tells by its result whether
// there was a null to consume.
json::Status read_optional_op_id(json::Reader& r, std::optional<std::int64_t>& out) {
  auto null = r.skip_null();
  if (!null) return std::unexpected(std::move(null).error());
  if (*null) {
    out.reset();
    return {};
  }
  // Read into a local first, so that out keeps its old value if the id is malformed.
  std::int64_t id = 0;
  QUORVEL_TRY(read_op_id(r, id));
  out = id;
  return {};
}

// The members a table holds until it has ended, to read its options from.
struct HeldMember {
  std::string key;
  // Kept because apply_options refuses a key that was written with an escape, which the decoded
  // text no longer shows.
  bool escaped = false;
  json::Value value;
};

// The position is the bit in Table::flags: local_only is 1u << 0 = 1 and insert_only is 1u << 1 =
// 2. Reordering the names would change the stored flags.
constexpr std::string_view kFlagKeys[] = {"local_only", "insert_only"};

// Goes through the held members twice: first for escaped keys and include_old, then for the flags.
// An error in the first pass therefore wins over a bad flag, even if the flag came earlier in the
// document.
json::Status apply_options(json::Reader& r, const std::vector<HeldMember>& held, Table& t) {
  bool include_old_seen = false;
  for (const HeldMember& m : held) {
    // Applies to every held member, including those whose name means nothing here.
    if (m.escaped) {
      return r.fail(json::invalid_type(json::found_string(m.key), json::kExpectBorrowedString));
    }
    if (m.key != "include_old") continue;
    // include_old may appear once, in either of its forms. A repeated flag is accepted instead,
    // and the last one counts.
    if (include_old_seen) return r.fail(json::duplicate_field("include_old"));
    include_old_seen = true;
    if (m.value.kind() == json::ValueKind::kBool) {
      t.include_old_all = m.value.boolean();
      continue;
    }
    if (m.value.kind() != json::ValueKind::kArray) {
      return r.fail(json::invalid_type(json::describe(m.value), "an array of columns, or true"));
    }
    std::vector<std::string> names;
    for (const json::Value& v : m.value.array()) {
      auto name = r.located(json::get_string(v));
      if (!name) return std::unexpected(std::move(name).error());
      names.emplace_back(*name);
    }
    // Sorted, so the stored list doesn't depend on the order in the document.
    std::sort(names.begin(), names.end());
    t.include_old = std::move(names);
  }
  for (const HeldMember& m : held) {
    for (std::size_t bit = 0; bit < std::size(kFlagKeys); ++bit) {
      if (m.key != kFlagKeys[bit]) continue;
      auto on = r.located(json::get_bool(m.value));
      if (!on) return std::unexpected(std::move(on).error());
      // Clearing matters for a repeated key: true followed by false must end with the bit off.
      if (*on) t.flags |= 1u << bit;
      else t.flags &= ~(1u << bit);
    }
  }
  return {};
}

}  // namespace

// The shape also admits an array, with name first and type second as listed in kFields.
json::Result<Column> read_column(json::Reader& r) {
  enum class Id : std::uint8_t { kName, kType };
  static constexpr auto kFields = json::named_fields<Id>({
      {Id::kName, "name"},
      {Id::kType, "type"},
  });
  static constexpr json::RecordShape kShape{"Column", kFields, json::ArrayForm::kDefaultsAtEnd};
  Column c;
  QUORVEL_TRY(json::read_record(r, kShape, [&](std::size_t field, json::Reader& in) {
    switch (kFields.id(field)) {
      case Id::kName: return in.read(c.name);
      case Id::kType: return in.read(c.type);
    }
    // Reaching this is undefined behaviour, so each Id needs a case that returns. That goes for
    // the other field callbacks too.
    std::unreachable();
  }));
  return c;
}

json::Result<IndexedColumn> read_indexed_column(json::Reader& r) {
  enum class Id : std::uint8_t { kName, kAscending, kType };
  // The order here is the order of the array form: name, ascending, type.
  static constexpr auto kFields =
      json::named_fields<Id>({{Id::kName, "name"}, {Id::kAscending, "ascending"}, {Id::kType, "type"}});
  static constexpr json::RecordShape kShape{"IndexedColumn", kFields, json::ArrayForm::kDefaultsAtEnd};
  IndexedColumn c;
  QUORVEL_TRY(json::read_record(r, kShape, [&](std::size_t field, json::Reader& in) {
    switch (kFields.id(field)) {
      case Id::kName: return in.read(c.name);
      case Id::kAscending: return in.read(c.ascending);
      case Id::kType: return in.read(c.type);
    }
    std::unreachable();
  }));
  return c;
}

json::Result<Table> read_table(json::Reader& r) {
  enum class Id : std::uint8_t { kName, kViewName, kColumns };
  static constexpr auto kFields = json::named_fields<Id>(
      {{Id::kName, "name"}, {Id::kViewName, "view_name", json::Presence::kOptional}, {Id::kColumns, "columns"}});
  // A table is accepted as an object and not as an array, because its options are found by key
  // among the members that the shape doesn't list.
  static constexpr json::RecordShape kShape{"Table", kFields, json::ArrayForm::kNone};
  Table t;
  std::vector<HeldMember> held;
  QUORVEL_TRY(json::read_record(
      r, kShape,
      [&](std::size_t field, json::Reader& in) -> json::Status {
        switch (kFields.id(field)) {
          case Id::kName: return in.read(t.name);
          case Id::kViewName: return in.read(t.view_name);
          case Id::kColumns: return read_list_of(in, t.columns, read_column);
        }
        std::unreachable();
      },
      [&](json::StringToken key, json::Reader& in) -> json::Status {
        // The key is copied because the table's remaining members are read while it is held, and
        // the reader may reuse the memory behind its text.
        HeldMember m{std::string(key.text), key.escaped, {}};
        auto value = json::read_value(in);
        if (!value) return std::unexpected(std::move(value).error());
        m.value = std::move(*value);
        held.push_back(std::move(m));
        return {};
      }));
  // Runs once the whole table has been read, so errors in the table's own fields come before
  // errors in its options.
  QUORVEL_TRY(apply_options(r, held, t));
  return t;
}

json::Result<Schema> read_schema(json::Reader& r) {
  enum class Id : std::uint8_t { kTables, kRawTables };
  static constexpr auto kFields =
      json::named_fields<Id>({{Id::kTables, "tables"}, {Id::kRawTables, "raw_tables", json::Presence::kOptional}});
  // An array may stop after the tables: [[]] is a schema with no tables, and raw_tables stays as
  // it was constructed.
  static constexpr json::RecordShape kShape{"Schema", kFields, json::ArrayForm::kDefaultsAtEnd};
  Schema s;
  QUORVEL_TRY(json::read_record(r, kShape, [&](std::size_t field, json::Reader& in) {
    switch (kFields.id(field)) {
      case Id::kTables: return read_list_of(in, s.tables, read_table);
      case Id::kRawTables: return read_list_of(in, s.raw_tables, json::read_value);
    }
    std::unreachable();
  }));
  return s;
}

json::Result<OpType> read_op_type(json::Reader& r) {
  // The index found is cast to OpType, so the names must stand in the order of its enumerators.
  static constexpr std::string_view kNames[] = {"CLEAR", "MOVE", "PUT", "REMOVE"};
  auto index = json::read_unit_variant(r, kNames);
  if (!index) return std::unexpected(std::move(index).error());
  return static_cast<OpType>(*index);
}

json::Result<OplogEntry> read_oplog_entry(json::Reader& r) {
  enum class Id : std::uint8_t { kOpId, kOp, kData };
  static constexpr auto kFields =
      json::named_fields<Id>({{Id::kOpId, "op_id"}, {Id::kOp, "op"}, {Id::kData, "data", json::Presence::kOptional}});
  static constexpr json::RecordShape kShape{"OplogEntry", kFields, json::ArrayForm::kDefaultsAtEnd};
  OplogEntry e;
  // The return type is spelled out because the kOp case returns {}, from which none could be
  // deduced.
  QUORVEL_TRY(json::read_record(r, kShape, [&](std::size_t field, json::Reader& in) -> json::Status {
    switch (kFields.id(field)) {
      case Id::kOpId: return read_op_id(in, e.op_id);
      case Id::kOp: {
        QUORVEL_TRY_ASSIGN(e.op, read_op_type(in));
        return {};
      }
      case Id::kData: return in.read(e.data);
    }
    std::unreachable();
  }));
  return e;
}

namespace {

// count may be absent, in which case it keeps the value that Bucket is constructed with.
json::Result<Bucket> read_bucket(json::Reader& r) {
  enum class Id : std::uint8_t { kBucket, kChecksum, kCount };
  static constexpr auto kFields = json::named_fields<Id>(
      {{Id::kBucket, "bucket"}, {Id::kChecksum, "checksum"}, {Id::kCount, "count", json::Presence::kOptional}});
  static constexpr json::RecordShape kShape{"BucketChecksum", kFields, json::ArrayForm::kDefaultsAtEnd};
  Bucket b;
  QUORVEL_TRY(json::read_record(r, kShape, [&](std::size_t field, json::Reader& in) {
    switch (kFields.id(field)) {
      case Id::kBucket: return in.read(b.bucket);
      case Id::kChecksum: return in.read(b.checksum);
      case Id::kCount: return in.read(b.count);
    }
    std::unreachable();
  }));
  return b;
}

// Fills a checkpoint that the caller owns; after an error it may be partly filled. Lists are
// cleared when their field is read, but an absent optional field leaves the old value in place.
json::Status read_checkpoint(json::Reader& r, Checkpoint& c) {
  enum class Id : std::uint8_t { kLastOpId, kWriteCheckpoint, kBuckets, kStreams };
  static constexpr auto kFields =
      json::named_fields<Id>({{Id::kLastOpId, "last_op_id"},
                              {Id::kWriteCheckpoint, "write_checkpoint", json::Presence::kOptional},
                              {Id::kBuckets, "buckets"},
                              {Id::kStreams, "streams", json::Presence::kOptional}});
  static constexpr json::RecordShape kShape{"Checkpoint", kFields, json::ArrayForm::kDefaultsAtEnd};
  return json::read_record(r, kShape, [&](std::size_t field, json::Reader& in) {
    switch (kFields.id(field)) {
      case Id::kLastOpId: return read_op_id(in, c.last_op_id);
      case Id::kWriteCheckpoint: return read_optional_op_id(in, c.write_checkpoint);
      case Id::kBuckets: return read_list_of(in, c.buckets, read_bucket);
      case Id::kStreams: return read_list_of(in, c.streams, json::read_value);
    }
    std::unreachable();
  });
}

// The bucket name and the entries go straight into the line, next to the members used by other
// kinds.
json::Status read_data_line(json::Reader& r, Line& line) {
  enum class Id : std::uint8_t { kBucket, kData };
  static constexpr auto kFields = json::named_fields<Id>({{Id::kBucket, "bucket"}, {Id::kData, "data"}});
  static constexpr json::RecordShape kShape{"DataLine", kFields, json::ArrayForm::kDefaultsAtEnd};
  return json::read_record(r, kShape, [&](std::size_t field, json::Reader& in) {
    switch (kFields.id(field)) {
      case Id::kBucket: return in.read(line.data_bucket);
      case Id::kData: return read_list_of(in, line.data, read_oplog_entry);
    }
    std::unreachable();
  });
}

}  // namespace

// Reads the name of the variant, then its payload according to that name. A name given with an
// escape or without a payload is refused before it is looked up, so this holds for unknown names
// as well.
json::Result<Line> read_line(json::Reader& r) {
  // Same order as the enumerators of LineKind, since the index is cast to it below.
  static constexpr std::string_view kKinds[] = {"checkpoint", "checkpoint_complete", "token_expires_in", "data"};
  auto head = r.begin_variant();
  if (!head) return std::unexpected(std::move(head).error());
  if (head->name.escaped) {
    return r.fail(json::invalid_type(json::found_string(head->name.text), json::kExpectBorrowedString));
  }
  if (!head->has_payload) {
    return r.fail(json::invalid_type(json::kFoundUnitVariant, json::kExpectNewtypeVariant));
  }
  Line line;
  auto kind = json::match_variant(head->name.text, kKinds);
  // An unknown name is no error here: the failed match is dropped, the kind becomes kUnknown and
  // the payload is skipped.
  line.kind = kind ? static_cast<LineKind>(*kind) : LineKind::kUnknown;
  switch (line.kind) {
    case LineKind::kCheckpoint: QUORVEL_TRY(read_checkpoint(r, line.checkpoint)); break;
    case LineKind::kCheckpointComplete: {
      // With no fields, every member of an object counts as unknown and is skipped, so the
      // callback is not called. For an array, read_array goes straight to end_array.
      static constexpr json::RecordShape kShape{"CheckpointComplete", {}, json::ArrayForm::kDefaultsAtEnd};
      QUORVEL_TRY(json::read_record(r, kShape, [](std::size_t, json::Reader&) -> json::Status { return {}; }));
      break;
    }
    case LineKind::kTokenExpiresIn: QUORVEL_TRY(r.read(line.token_expires_in)); break;
    case LineKind::kData: QUORVEL_TRY(read_data_line(r, line)); break;
    case LineKind::kUnknown: QUORVEL_TRY(r.skip()); break;
  }
  // Needed for each kind, and valid once the payload has been consumed in full, which is why the
  // unknown kind skips it rather than ignoring it.
  QUORVEL_TRY(r.end_variant());
  return line;
}

// Column carries a string as payload and can't do without it. Id and Rest may come as a bare name
// or with a payload of null, and both spellings give the same result.
json::Result<Param> read_param(json::Reader& r) {
  static constexpr std::string_view kNames[] = {"Id", "Column", "Rest"};
  auto head = r.begin_variant();
  if (!head) return std::unexpected(std::move(head).error());
  auto index = r.located(json::match_variant(head->name.text, kNames));
  if (!index) return std::unexpected(std::move(index).error());
  Param p;
  // The order of kNames must match Param::Kind for this cast.
  p.kind = static_cast<Param::Kind>(*index);
  if (!head->has_payload) {
    if (p.kind == Param::Kind::kColumn) {
      return r.fail(json::invalid_type(json::kFoundUnitVariant, json::kExpectNewtypeVariant));
    }
    // A bare name has no payload to close, so end_variant is not called.
    return p;
  }
  if (p.kind == Param::Kind::kColumn) {
    QUORVEL_TRY(r.read(p.column));
  } else {
    QUORVEL_TRY(r.read_null(json::kExpectUnit));
  }
  QUORVEL_TRY(r.end_variant());
  return p;
}

json::Result<ProgressCounters> read_counters(json::Reader& r) {
  enum class Id : std::uint8_t { kTotal, kDownloaded };
  static constexpr auto kFields = json::named_fields<Id>({{Id::kTotal, "total"}, {Id::kDownloaded, "downloaded"}});
  // With kAllFields the array form must give both counters: [5] fails with a length of 1, where
  // kDefaultsAtEnd could have let a missing optional field pass.
  static constexpr json::RecordShape kShape{"ProgressCounters", kFields, json::ArrayForm::kAllFields};
  ProgressCounters c;
  QUORVEL_TRY(json::read_record(r, kShape, [&](std::size_t field, json::Reader& in) {
    switch (kFields.id(field)) {
      case Id::kTotal: return in.read(c.total);
      case Id::kDownloaded: return in.read(c.downloaded);
    }
    std::unreachable();
  }));
  return c;
}

}  // namespace fixture
