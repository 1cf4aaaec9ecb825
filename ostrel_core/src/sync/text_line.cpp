// The JSON form of a sync line: an object with one member whose key names the kind. Records take
// the object form (members in any order) or the array form (members in declared order, optional
// ones may be cut off at the end). Names, fields and texts are the lines' shared vocabulary
// (sync/line_vocabulary.hpp).
#include <cmath>
#include <utility>

#include "base/try.hpp"
#include "json/json.hpp"
#include "sync/line_records.hpp"
#include "sync/line_vocabulary.hpp"
#include "sync/sync_status.hpp"

namespace ostrel::core {
namespace {

using json::Reader;
using json::Status;

// Operation ids are written as JSON strings holding a decimal integer, such as "42", so the token
// is read as a string first and parsed afterwards. Write checkpoints use the same form through
// read_nullable.
Status read_op_id(Reader& r, std::int64_t& out) {
  QUORVEL_TRY_ASSIGN(const json::StringToken s, r.read_string_token(json::kExpectString));
  QUORVEL_TRY_ASSIGN(out, r.located(json::parse_decimal_int64(s.text)));
  return {};
}

// Null is none (the target reset); any other value is read by `read(reader, value)`.
template <class T, class Read>
Status read_nullable(Reader& r, std::optional<T>& out, Read&& read) {
  QUORVEL_TRY_ASSIGN(const bool null, r.skip_null());
  if (null) {
    out.reset();
    return {};
  }
  // The value is read into a local first, so a failing `read` leaves `out` as it was.
  T value{};
  QUORVEL_TRY(read(r, value));
  out = std::move(value);
  return {};
}

// An integer from -2^31 to 2^32-1, or a whole finite float in that range, kept as its low 32 bits.
Status read_checksum(Reader& r, std::uint32_t& out) {
  QUORVEL_TRY_ASSIGN(const json::NumberToken n, r.read_number(kExpectChecksum));
  const json::Number& v = n.value;
  std::int64_t whole = 0;
  std::string found;
  // An unsigned number is settled inside its case. Negative numbers and floats only fill `whole`
  // and `found` and share the range test after the switch.
  switch (v.kind()) {
    case json::Number::Kind::kUnsigned:
      if (v.unsigned_value() > 4294967295u) return r.fail(json::invalid_value(json::describe(v), kExpect32BitInt));
      out = static_cast<std::uint32_t>(v.unsigned_value());
      return {};
    case json::Number::Kind::kNegative:
      whole = v.negative_value();
      found = json::describe(v);
      break;
    case json::Number::Kind::kFloat: {
      double x = v.float_value();
      // Infinity equals its own truncation, so the finite test is needed beside the comparison.
      // 3.0 passes as 3, while 3.5 is refused.
      if (!std::isfinite(x) || x != std::trunc(x))
        return r.fail(json::invalid_value(json::found_float(x), kExpectWholeNumber));
      // The range test below refuses what saturated.
      whole = saturating_int64(x);
      // A whole float that is out of range is reported as the integer it was converted to, not as
      // the float that was written.
      found = json::found_integer(whole);
      break;
    }
  }
  // A negative value wraps into the unsigned range: -1 is kept as 4294967295, the same bits as a
  // signed 32-bit -1.
  const std::optional<std::uint32_t> checksum = checksum_from_int64(whole);
  if (!checksum) return r.fail(json::invalid_value(found, kExpect32BitInt));
  out = *checksum;
  return {};
}

// Floats are refused here even when they are whole, unlike in read_checksum. The range is then
// tested in two stages: first whether the value fits 32 signed bits, then the rule for bucket
// priorities.
Status read_priority(Reader& r, std::int32_t& out) {
  QUORVEL_TRY_ASSIGN(const json::NumberToken n, r.read_number(kExpectPriority));
  const json::Number& v = n.value;
  if (v.is_float()) return r.fail(json::invalid_type(json::describe(v), kExpectPriority));
  std::int64_t value = 0;
  if (v.kind() == json::Number::Kind::kUnsigned) {
    if (v.unsigned_value() > 2147483647u) return r.fail(std::string(kIntTooLarge));
    value = static_cast<std::int64_t>(v.unsigned_value());
  } else {
    if (v.negative_value() < -2147483648LL) return r.fail(std::string(kIntTooLarge));
    value = v.negative_value();
  }
  // The cast is lossless because both branches have bounded `value`. -1 and 2147483647 get past
  // those bounds and are refused here, with the message of check_bucket_priority.
  auto checked = check_bucket_priority(static_cast<std::int32_t>(value));
  if (!checked) return r.fail(checked.error().display());
  out = *checked;
  return {};
}

// A variant key (or bare variant string) must be written without escapes.
Status check_borrowed(Reader& r, const json::StringToken& name) {
  if (!name.escaped) return {};
  return r.fail(json::invalid_type(json::found_string(name.text), json::kExpectBorrowedString));
}

// A reason is an object with one member: the key picks the kind and the payload is an index. The
// name is matched before the payload is required, so an unknown bare string fails for its name
// rather than for the missing payload.
Status read_reason(Reader& r, BucketSubscriptionReason& out) {
  QUORVEL_TRY_ASSIGN(const json::VariantHead head, r.begin_variant());
  QUORVEL_TRY(check_borrowed(r, head.name));
  QUORVEL_TRY_ASSIGN(const std::size_t index, r.located(json::match_variant(head.name.text, kReasonNames)));
  if (!head.has_payload) return r.fail(json::invalid_type(json::kFoundUnitVariant, json::kExpectNewtypeVariant));
  // The position in kReasonNames becomes the enum value, so the names must stay in the order of
  // the Kind enumerators.
  out.kind = static_cast<BucketSubscriptionReason::Kind>(index);
  QUORVEL_TRY_ASSIGN(out.index, r.read_index());
  return r.end_variant();
}

// The list is built in a local vector and then frozen behind a shared pointer to const, so copying
// the pointer does not copy the reasons. `out` is set only once the whole list has been read.
Status read_reasons(Reader& r, SubscriptionReasons& out) {
  std::vector<BucketSubscriptionReason> list;
  QUORVEL_TRY(json::read_list(r, [&](Reader& in) { return read_reason(in, list.emplace_back()); }));
  out = std::make_shared<const std::vector<BucketSubscriptionReason>>(std::move(list));
  return {};
}

// read_record hands over a field position, which the field table turns into an enumerator. Each
// enumerator must return from the switch, because falling out of it reaches std::unreachable,
// which is undefined behaviour; a new field needs its own case here.
Status read_bucket_checksum(Reader& r, BucketChecksum& c) {
  using F = BucketChecksumField;
  QUORVEL_TRY(json::read_record(r, kBucketChecksumShape, [&](std::size_t field, Reader& in) {
    switch (kBucketChecksumFields.id(field)) {
      case F::kBucket: return in.read(c.bucket);
      case F::kChecksum: return read_checksum(in, c.checksum);
      case F::kPriority: return read_nullable(in, c.priority, read_priority);
      case F::kCount: return in.read(c.count);
      case F::kSubscriptions: return read_reasons(in, c.subscriptions);
    }
    std::unreachable();
  }));
  // A record without the subscriptions field gets an empty list, so after a successful read the
  // pointer is never null.
  if (!c.subscriptions) c.subscriptions = std::make_shared<const std::vector<BucketSubscriptionReason>>();
  return {};
}

// Elements are appended to `out`, so the caller clears it first if it must start empty.
Status read_buckets(Reader& r, std::vector<BucketChecksum>& out) {
  return json::read_list(r, [&](Reader& in) { return read_bucket_checksum(in, out.emplace_back()); });
}

// The JSON kind decides the meaning: a string gives none and an unsigned number gives an index.
// Null, negative numbers and floats are refused.
Status read_subscription_target(Reader& r, std::optional<std::uint64_t>& out) {
  QUORVEL_TRY_ASSIGN(const json::ValueKind kind, r.peek());
  if (kind == json::ValueKind::kString) {
    // The token has to be consumed for the reader to move on, but its text is not kept.
    QUORVEL_TRY(r.read_string_token());
    out.reset();
    return {};
  }
  if (kind != json::ValueKind::kNumber) return r.reject(kExpectTarget);
  QUORVEL_TRY_ASSIGN(const json::NumberToken n, r.read_number(kExpectTarget));
  if (n.value.kind() != json::Number::Kind::kUnsigned)
    return r.fail(json::invalid_type(json::describe(n.value), kExpectTarget));
  out = n.value.unsigned_value();
  return {};
}

Status read_stream_error(Reader& r, StreamSubscriptionError& e) {
  using F = StreamErrorField;
  return json::read_record(r, kStreamErrorShape, [&](std::size_t field, Reader& in) {
    switch (kStreamErrorFields.id(field)) {
      case F::kSubscription: return read_subscription_target(in, e.explicit_index);
      case F::kMessage: return in.read(e.message);
    }
    std::unreachable();
  });
}

Status read_stream(Reader& r, StreamDescription& d) {
  using F = StreamField;
  // The return type is spelled out because a `return {};` in the body gives the compiler nothing
  // to deduce it from.
  return json::read_record(r, kStreamShape, [&](std::size_t field, Reader& in) -> Status {
    switch (kStreamFields.id(field)) {
      case F::kName: return in.read(d.name);
      case F::kIsDefault: return in.read(d.is_default);
      case F::kErrors: {
        // The errors are collected locally and published as one shared constant list, so a failure
        // inside an error leaves d.errors unchanged.
        std::vector<StreamSubscriptionError> errors;
        QUORVEL_TRY(json::read_list(in, [&](Reader& e) { return read_stream_error(e, errors.emplace_back()); }));
        d.errors = std::make_shared<const std::vector<StreamSubscriptionError>>(std::move(errors));
        return {};
      }
    }
    std::unreachable();
  });
}

// The field readers fill a local record, which is returned only when the whole object was read; on
// an error the partial checkpoint is dropped.
json::Result<Checkpoint> read_checkpoint(Reader& r) {
  using F = CheckpointField;
  Checkpoint c;
  QUORVEL_TRY(json::read_record(r, kCheckpointShape, [&](std::size_t field, Reader& in) {
    switch (kCheckpointFields.id(field)) {
      case F::kLastOpId: return read_op_id(in, c.last_op_id);
      case F::kWriteCheckpoint: return read_nullable(in, c.write_checkpoint, read_op_id);
      // read_buckets appends, so the clear keeps the list to a single occurrence of the field
      // should this case run more than once. The streams below follow the same rule.
      case F::kBuckets: c.buckets.clear(); return read_buckets(in, c.buckets);
      case F::kStreams:
        c.streams.clear();
        return json::read_list(in, [&](Reader& s) { return read_stream(s, c.streams.emplace_back()); });
    }
    std::unreachable();
  }));
  return c;
}

// Updated buckets are read as full bucket records, like those of a checkpoint, while removed
// buckets are plain names. The write checkpoint may be null, which leaves none.
json::Result<CheckpointDiff> read_checkpoint_diff(Reader& r) {
  using F = CheckpointDiffField;
  CheckpointDiff d;
  QUORVEL_TRY(json::read_record(r, kCheckpointDiffShape, [&](std::size_t field, Reader& in) {
    switch (kCheckpointDiffFields.id(field)) {
      case F::kLastOpId: return read_op_id(in, d.last_op_id);
      case F::kUpdatedBuckets: d.updated_buckets.clear(); return read_buckets(in, d.updated_buckets);
      case F::kRemovedBuckets: return in.read(d.removed_buckets);
      case F::kWriteCheckpoint: return read_nullable(in, d.write_checkpoint, read_op_id);
    }
    std::unreachable();
  }));
  return d;
}

json::Result<CheckpointComplete> read_checkpoint_complete(Reader& r) {
  // No field of this record is used, yet each value must be skipped so that the reader reaches the
  // end of the record.
  QUORVEL_TRY(json::read_record(r, kCheckpointCompleteShape, [](std::size_t, Reader& in) { return in.skip(); }));
  return CheckpointComplete{};
}

// The priority goes through read_priority, so this line obeys the same range as a bucket's own
// priority.
json::Result<CheckpointPartiallyComplete> read_partial(Reader& r) {
  using F = PartialCompleteField;
  CheckpointPartiallyComplete p;
  QUORVEL_TRY(json::read_record(r, kPartialCompleteShape, [&](std::size_t field, Reader& in) {
    switch (kPartialCompleteFields.id(field)) {
      case F::kPriority: return read_priority(in, p.priority);
    }
    std::unreachable();
  }));
  return p;
}

Status read_oplog_entry(Reader& r, OplogEntry& e) {
  using F = OplogEntryField;
  return json::read_record(r, kOplogEntryShape, [&](std::size_t field, Reader& in) -> Status {
    switch (kOplogEntryFields.id(field)) {
      case F::kChecksum: return read_checksum(in, e.checksum);
      case F::kOpId: return read_op_id(in, e.op_id);
      case F::kOp: {
        QUORVEL_TRY_ASSIGN(const std::size_t op, json::read_unit_variant(in, kOpNames));
        // The index comes from kOpNames, so that table and OpType must keep the same order.
        e.op = static_cast<OpType>(op);
        return {};
      }
      case F::kObjectId: return in.read(e.object_id);
      case F::kObjectType: return in.read(e.object_type);
      case F::kSubkey: return in.read(e.subkey);
      case F::kData: return in.read(e.data);
    }
    std::unreachable();
  });
}

// Entries keep the order in which the line lists them, since each one is read into a new last
// element.
json::Result<DataLine> read_data_line(Reader& r) {
  using F = DataLineField;
  DataLine d;
  QUORVEL_TRY(json::read_record(r, kDataLineShape, [&](std::size_t field, Reader& in) -> Status {
    switch (kDataLineFields.id(field)) {
      case F::kBucket: return in.read(d.bucket);
      case F::kData:
        d.data.clear();
        return json::read_list(in, [&](Reader& e) { return read_oplog_entry(e, d.data.emplace_back()); });
    }
    std::unreachable();
  }));
  return d;
}

// Turns the result of one record reader into a result of the SyncLine variant. An error passes
// through unchanged, which lets read_line_value return the differently typed readers from one
// switch.
template <class T>
json::Result<SyncLine> as_line(json::Result<T>&& r) {
  QUORVEL_TRY_ASSIGN(T line, std::move(r));
  return SyncLine(std::move(line));
}

json::Result<SyncLine> read_line_value(Reader& r, std::string_view kind) {
  switch (line_kind(kind)) {
    case LineKind::kCheckpoint: return as_line(read_checkpoint(r));
    case LineKind::kCheckpointDiff: return as_line(read_checkpoint_diff(r));
    case LineKind::kCheckpointComplete: return as_line(read_checkpoint_complete(r));
    case LineKind::kPartialCheckpointComplete: return as_line(read_partial(r));
    case LineKind::kData: return as_line(read_data_line(r));
    // The payload of this kind is a bare integer rather than a record, so it is read in place.
    case LineKind::kTokenExpiresIn: {
      QUORVEL_TRY_ASSIGN(const std::int32_t seconds, r.read_int<std::int32_t>());
      return SyncLine(TokenExpiresIn{seconds});
    }
    // A kind with no entry in the vocabulary is not an error. Its payload is still skipped,
    // whatever its shape, because read_line expects the reader to stand right behind the value.
    case LineKind::kUnknown: QUORVEL_TRY(r.skip()); return SyncLine(UnknownLine{});
  }
  std::unreachable();
}

// The order follows the text: open the object, check its key, read the payload by kind, close the
// object, then finish the input. A bare string has no payload and is refused, even if it names a
// known kind.
json::Result<SyncLine> read_line(Reader& r) {
  QUORVEL_TRY_ASSIGN(const json::VariantHead head, r.begin_variant());
  QUORVEL_TRY(check_borrowed(r, head.name));
  if (!head.has_payload) return r.fail(json::invalid_type(json::kFoundUnitVariant, json::kExpectNewtypeVariant));
  // An unescaped key is a view into the input, so the records' own keys cannot overwrite it.
  std::string_view kind = head.name.text;
  QUORVEL_TRY_ASSIGN(SyncLine line, read_line_value(r, kind));
  QUORVEL_TRY(r.end_variant());
  QUORVEL_TRY(r.finish());
  return line;
}

}  // namespace

// A JSON error becomes the cause of a sync protocol error, so the details of the failure stay
// attached. The received line also carries the size of the text in bytes.
CoreResult<ReceivedLine> read_text_line(std::string_view text) {
  Reader reader(text);
  auto line = read_line(reader);
  if (!line) return fail(CoreError::sync_protocol("invalid text line", ErrorCause::json(line.error())));
  return ReceivedLine{ReceivedLine::Kind::kText, text.size(), std::move(*line)};
}

}  // namespace ostrel::core
