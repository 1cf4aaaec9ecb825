// Readers of the sync-line records from BSON, on the general BSON reader (bson/reader.hpp) and the
// lines' shared vocabulary (sync/line_vocabulary.hpp).
#include "sync/binary_line.hpp"

#include <cmath>
#include <utility>

#include "base/try.hpp"
#include "bson/parser.hpp"
#include "bson/reader.hpp"
#include "json/messages.hpp"
#include "sync/line_vocabulary.hpp"
#include "sync/sync_status.hpp"

namespace ostrel::core {
namespace {

using bson::ElementType;
using bson::Parser;
using bson::Status;
template <class T>
using Result = bson::Result<T>;

// Op ids travel as decimal strings, so a numeric element is refused as the wrong type. out changes
// only once the text has parsed as an int64; a parse failure passes on the JSON reader's message.
Status read_op_id(Parser& p, ElementType t, std::int64_t& out) {
  if (t != ElementType::kString) return bson::wrong_type(p, t, json::kExpectString);
  QUORVEL_TRY_ASSIGN(const std::string_view s, p.read_string());
  auto v = json::parse_decimal_int64(s);
  if (!v) return bson::custom_error(v.error().message());
  out = *v;
  return {};
}

Status store_checksum(std::int64_t v, std::uint32_t& out) {
  const std::optional<std::uint32_t> checksum = checksum_from_int64(v);
  if (!checksum) return bson::custom_error(json::invalid_value(json::found_integer(v), kExpect32BitInt));
  out = *checksum;
  return {};
}

// A whole finite double, converted with saturation and then held to the 64-bit rule.
Status checksum_from_double(double x, std::uint32_t& out) {
  if (!std::isfinite(x) || x != std::trunc(x))
    return bson::custom_error(json::invalid_value(json::found_float(x, json::FloatStyle::kPlain), kExpectWholeNumber));
  // Saturation keeps the conversion defined for whole doubles outside the int64 range: 1e30
  // becomes 9223372036854775807, and store_checksum judges that value.
  return store_checksum(saturating_int64(x), out);
}

Status read_checksum(Parser& p, ElementType t, std::uint32_t& out) {
  if (t == ElementType::kDouble) {
    QUORVEL_TRY_ASSIGN(const double x, p.read_double());
    return checksum_from_double(x, out);
  }
  if (!bson::is_integer(t)) return bson::wrong_type(p, t, kExpectChecksum);
  QUORVEL_TRY_ASSIGN(const bson::Integer n, bson::read_integer(p, t));
  if (t == ElementType::kInt32) {
    // An int32 is taken bit for bit, because a checksum with its top bit set looks negative in
    // that type: -1 becomes 4294967295. No range check is needed, as each int32 maps to one
    // uint32.
    out = static_cast<std::uint32_t>(n.signed_value);
    return {};
  }
  if (n.is_unsigned) {
    // Compared before the cast, since 4294967296 would otherwise wrap to 0 and pass as a checksum.
    if (n.unsigned_value > 4294967295u)
      return bson::custom_error(json::invalid_value(bson::describe_integer(n), kExpect32BitInt));
    out = static_cast<std::uint32_t>(n.unsigned_value);
    return {};
  }
  return store_checksum(n.signed_value, out);
}

// The order of the checks matters: fits_int32 makes the narrowing cast exact, and only then can
// check_bucket_priority judge the number. Without the first, 4294967297 would narrow to 1 and be
// judged as 1.
Status read_priority(Parser& p, ElementType t, std::int32_t& out) {
  if (!bson::is_integer(t)) return bson::wrong_type(p, t, kExpectPriority);
  QUORVEL_TRY_ASSIGN(const bson::Integer n, bson::read_integer(p, t));
  if (!bson::fits_int32(n)) return bson::custom_error(std::string(kIntTooLarge));
  const auto value =
      n.is_unsigned ? static_cast<std::int32_t>(n.unsigned_value) : static_cast<std::int32_t>(n.signed_value);
  auto checked = check_bucket_priority(value);
  if (!checked) return bson::custom_error(checked.error().display());
  out = *checked;
  return {};
}

// A string of any text is the stream's default subscription; an int32 (sign-extended) or an
// unsigned value is an explicit subscription's index.
Status read_subscription_target(Parser& p, ElementType t, std::optional<std::uint64_t>& out) {
  if (t == ElementType::kString) {
    // The text is not used but still has to be read, or the parser would stay in front of it and
    // misread what follows.
    QUORVEL_TRY(p.read_string());
    out.reset();
    return {};
  }
  if (t == ElementType::kInt32 || t == ElementType::kDateTime || t == ElementType::kTimestamp) {
    QUORVEL_TRY_ASSIGN(const bson::Integer n, bson::read_integer(p, t));
    out = n.is_unsigned ? n.unsigned_value : static_cast<std::uint64_t>(n.signed_value);
    return {};
  }
  return bson::wrong_type(p, t, kExpectTarget);
}

Status read_op_type(Parser& p, ElementType t, OpType& out) {
  QUORVEL_TRY_ASSIGN(const std::size_t index, bson::read_unit_variant(p, t, kOpNames));
  // The index is a position in kOpNames, so that table must keep the order of the OpType values;
  // changing one order alone would turn one operation into another without an error.
  out = static_cast<OpType>(index);
  return {};
}

Status read_reason(Parser& p, ElementType t, BucketSubscriptionReason& out) {
  QUORVEL_TRY_ASSIGN(bson::VariantValue variant, bson::read_newtype_variant(p, t, kReasonNames));
  QUORVEL_TRY_ASSIGN(const std::uint64_t index, bson::read_index(variant.parser, variant.type));
  // kReasonNames and BucketSubscriptionReason::Kind must keep the same order too. out is written
  // only after both the name and the index were read.
  out.kind = static_cast<BucketSubscriptionReason::Kind>(variant.index);
  out.index = index;
  return {};  // elements after the first are not read
}

Status read_bucket_checksum(Parser& p, ElementType t, BucketChecksum& c) {
  using F = BucketChecksumField;
  // read_record calls back with a field's position in the shape and a parser for its value; the
  // field table turns the position into an enum value. The other record readers work the same way,
  // and each callback has to consume the value it is given.
  QUORVEL_TRY(
      bson::read_record(p, t, kBucketChecksumShape, [&](std::size_t field, Parser& in, ElementType et) -> Status {
        // There is no default case, and reaching std::unreachable is undefined behaviour rather
        // than an error, so a field added to the enum and its table needs a case here as well.
        switch (kBucketChecksumFields.id(field)) {
          case F::kBucket: return bson::read_text(in, et, c.bucket);
          case F::kChecksum: return read_checksum(in, et, c.checksum);
          case F::kPriority: return bson::read_nullable(in, et, c.priority, read_priority);
          case F::kCount: return bson::read_optional_int64(in, et, c.count);
          case F::kSubscriptions: return bson::read_shared_list(in, et, read_reason, c.subscriptions);
        }
        std::unreachable();
      }));
  // If the field was absent the pointer is still null; the empty list put here lets users of a
  // successfully read bucket dereference subscriptions without a test.
  if (!c.subscriptions) c.subscriptions = std::make_shared<const std::vector<BucketSubscriptionReason>>();
  return {};
}

// Each entry is added first and filled in place; the reference stays good because the next one is
// added only after this read returns. After a failure the last entry may be half filled, and both
// callers then drop the whole record.
Status read_buckets(Parser& p, ElementType t, std::vector<BucketChecksum>& out) {
  out.clear();
  return bson::read_list(p, t,
                         [&](Parser& in, ElementType et) { return read_bucket_checksum(in, et, out.emplace_back()); });
}

Status read_stream_error(Parser& p, ElementType t, StreamSubscriptionError& e) {
  using F = StreamErrorField;
  return bson::read_record(p, t, kStreamErrorShape, [&](std::size_t field, Parser& in, ElementType et) -> Status {
    switch (kStreamErrorFields.id(field)) {
      case F::kSubscription: return read_subscription_target(in, et, e.explicit_index);
      case F::kMessage: return bson::read_text(in, et, e.message);
    }
    std::unreachable();
  });
}

Status read_stream(Parser& p, ElementType t, StreamDescription& d) {
  using F = StreamField;
  return bson::read_record(p, t, kStreamShape, [&](std::size_t field, Parser& in, ElementType et) -> Status {
    switch (kStreamFields.id(field)) {
      case F::kName: return bson::read_text(in, et, d.name);
      case F::kIsDefault: return bson::read_bool(in, et, d.is_default);
      case F::kErrors: return bson::read_shared_list(in, et, read_stream_error, d.errors);
    }
    std::unreachable();
  });
}

Status read_oplog_entry(Parser& p, ElementType t, OplogEntry& e) {
  using F = OplogEntryField;
  return bson::read_record(p, t, kOplogEntryShape, [&](std::size_t field, Parser& in, ElementType et) -> Status {
    switch (kOplogEntryFields.id(field)) {
      case F::kChecksum: return read_checksum(in, et, e.checksum);
      case F::kOpId: return read_op_id(in, et, e.op_id);
      case F::kOp: return read_op_type(in, et, e.op);
      case F::kObjectId: return bson::read_optional_text(in, et, e.object_id);
      case F::kObjectType: return bson::read_optional_text(in, et, e.object_type);
      case F::kSubkey: return bson::read_optional_text(in, et, e.subkey);
      case F::kData: return bson::read_optional_text(in, et, e.data);
    }
    std::unreachable();
  });
}

Result<Checkpoint> read_checkpoint(Parser& p, ElementType t) {
  using F = CheckpointField;
  Checkpoint c;
  QUORVEL_TRY(bson::read_record(p, t, kCheckpointShape, [&](std::size_t field, Parser& in, ElementType et) -> Status {
    switch (kCheckpointFields.id(field)) {
      case F::kLastOpId: return read_op_id(in, et, c.last_op_id);
      // A write checkpoint has the same decimal string form as an op id, but may also be null.
      case F::kWriteCheckpoint: return bson::read_nullable(in, et, c.write_checkpoint, read_op_id);
      case F::kBuckets: return read_buckets(in, et, c.buckets);
      case F::kStreams:
        c.streams.clear();
        return bson::read_list(in, et,
                               [&](Parser& s, ElementType st) { return read_stream(s, st, c.streams.emplace_back()); });
    }
    std::unreachable();
  }));
  return c;
}

Result<CheckpointDiff> read_checkpoint_diff(Parser& p, ElementType t) {
  using F = CheckpointDiffField;
  CheckpointDiff d;
  QUORVEL_TRY(
      bson::read_record(p, t, kCheckpointDiffShape, [&](std::size_t field, Parser& in, ElementType et) -> Status {
        switch (kCheckpointDiffFields.id(field)) {
          case F::kLastOpId: return read_op_id(in, et, d.last_op_id);
          case F::kUpdatedBuckets: return read_buckets(in, et, d.updated_buckets);
          case F::kRemovedBuckets:
            d.removed_buckets.clear();
            return bson::read_list(in, et, [&](Parser& s, ElementType st) {
              return bson::read_text(s, st, d.removed_buckets.emplace_back());
            });
          case F::kWriteCheckpoint: return bson::read_nullable(in, et, d.write_checkpoint, read_op_id);
        }
        std::unreachable();
      }));
  return d;
}

// No field of this record is kept, so the reader only has to refuse other types and report a
// malformed document.
Result<CheckpointComplete> read_checkpoint_complete(Parser& p, ElementType t) {
  if (t != ElementType::kDocument && t != ElementType::kArray)
    return bson::wrong_type(p, t, json::struct_expected(kCheckpointCompleteShape.name));
  QUORVEL_TRY_ASSIGN(Parser inner, p.read_document());
  // A document's members are walked (and so checked); an array's are never asked for.
  if (t == ElementType::kDocument) QUORVEL_TRY(inner.skip_rest());
  return CheckpointComplete{};
}

Result<CheckpointPartiallyComplete> read_partial(Parser& p, ElementType t) {
  using F = PartialCompleteField;
  CheckpointPartiallyComplete c;
  QUORVEL_TRY(
      bson::read_record(p, t, kPartialCompleteShape, [&](std::size_t field, Parser& in, ElementType et) -> Status {
        switch (kPartialCompleteFields.id(field)) {
          case F::kPriority: return read_priority(in, et, c.priority);
        }
        std::unreachable();
      }));
  return c;
}

Result<DataLine> read_data_line(Parser& p, ElementType t) {
  using F = DataLineField;
  DataLine d;
  QUORVEL_TRY(bson::read_record(p, t, kDataLineShape, [&](std::size_t field, Parser& in, ElementType et) -> Status {
    switch (kDataLineFields.id(field)) {
      case F::kBucket: return bson::read_text(in, et, d.bucket);
      case F::kData:
        d.data.clear();
        return bson::read_list(
            in, et, [&](Parser& e, ElementType ot) { return read_oplog_entry(e, ot, d.data.emplace_back()); });
    }
    std::unreachable();
  }));
  return d;
}

// Turns one record's result into the common line type. An error passes through unchanged; a value
// is moved, so long lists of buckets or oplog entries are not copied.
template <class T>
Result<SyncLine> as_line(Result<T>&& r) {
  QUORVEL_TRY_ASSIGN(T line, std::move(r));
  return SyncLine(std::move(line));
}

// kind is the name of the line's element and t the type of its value. The name alone picks the
// reader, which then checks for itself that t suits the record.
Result<SyncLine> read_line_value(Parser& p, ElementType t, std::string_view kind) {
  switch (line_kind(kind)) {
    case LineKind::kCheckpoint: return as_line(read_checkpoint(p, t));
    case LineKind::kCheckpointDiff: return as_line(read_checkpoint_diff(p, t));
    case LineKind::kCheckpointComplete: return as_line(read_checkpoint_complete(p, t));
    case LineKind::kPartialCheckpointComplete: return as_line(read_partial(p, t));
    case LineKind::kData: return as_line(read_data_line(p, t));
    case LineKind::kTokenExpiresIn: {
      QUORVEL_TRY_ASSIGN(const std::int32_t seconds, bson::read_int32(p, t));
      return SyncLine(TokenExpiresIn{seconds});
    }
    // An unfamiliar kind is not an error by itself: its value is skipped and an UnknownLine
    // returned, though a value that cannot be skipped still fails the line.
    case LineKind::kUnknown: QUORVEL_TRY(p.skip_value(t)); return SyncLine(UnknownLine{});
  }
  std::unreachable();
}

// Only the first element of the line's document is read.
Result<SyncLine> read_line(std::span<const std::uint8_t> bytes) {
  QUORVEL_TRY_ASSIGN(Parser doc, Parser::open_line(bytes));
  QUORVEL_TRY_ASSIGN(const std::optional<bson::Element> e, bson::next_element(doc));
  // The element's name decides the kind of line, so an empty document leaves nothing to go by and
  // is refused at the parser's position.
  if (!e) return bson::error_at(doc, "unexpected end of document for enum variant");
  return read_line_value(doc, e->type, e->name);
}

}  // namespace

// Errors from all the readers above end up here and become one sync protocol error that keeps the
// BSON offset and text. On success the line is returned with the size of the whole input,
// including bytes after the first element that were not read.
CoreResult<ReceivedLine> read_binary_line(std::span<const std::uint8_t> bytes) {
  auto line = read_line(bytes);
  if (!line) {
    bson::Error e = std::move(line).error();
    return fail(CoreError::sync_protocol("invalid binary line", ErrorCause::bson(e.offset, std::move(e.text))));
  }
  return ReceivedLine{ReceivedLine::Kind::kBinary, bytes.size(), std::move(*line)};
}

}  // namespace ostrel::core
