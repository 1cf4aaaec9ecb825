// The download status and the write-checkpoint reply. Records take the object form or the array
// of all their fields; what the extension writes and the client does not keep is skipped.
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

constexpr std::string_view kExpectObjectText = "Expected a JSON object";

// JSON null and a number are both accepted: null empties the field, while 0 gives a set timestamp
// with value 0. The reset makes sure no earlier value survives a null.
Status read_timestamp(Reader& r, std::optional<Timestamp>& out) {
  std::optional<std::int64_t> value;
  QUORVEL_TRY(r.read(value));
  out.reset();
  if (value) out = Timestamp{*value};
  return {};
}

// Kept as written, so the stream's key compares with the one the page subscribed with.
Status read_parameters(Reader& r, std::optional<std::string>& out) {
  QUORVEL_TRY_ASSIGN(const std::string_view raw, r.read_raw());
  // This exact comparison, like the first-character test below, relies on the raw text starting at
  // the value itself, without leading whitespace.
  if (raw == "null") {
    out.reset();
    return {};
  }
  // The first character is enough to tell an object from an array, string, number or boolean,
  // which are all refused.
  if (raw.front() != '{') return r.fail(std::string(kExpectObjectText));
  // The raw text is only a view, so it is copied; {"a": 1} keeps its inner space.
  out = std::string(raw);
  return {};
}

Status read_progress(Reader& r, ProgressCounters& out) {
  enum class F : std::uint8_t { kTotal, kDownloaded };
  // The order of this table is also the order of the array form: [10, 4] reads as total 10 and
  // downloaded 4, so swapping the entries would silently swap the counters.
  static constexpr auto kFields = json::named_fields<F>({{F::kTotal, "total"}, {F::kDownloaded, "downloaded"}});
  static constexpr RecordShape kShape{"ProgressCounters", kFields, ArrayForm::kAllFields};
  return json::read_record(r, kShape, [&](std::size_t field, Reader& in) {
    switch (kFields.id(field)) {
      case F::kTotal: return in.read(out.total);
      case F::kDownloaded: return in.read(out.downloaded);
    }
    // Unreachable only as long as the switch handles every entry of the table; a new field needs a
    // case as well.
    std::unreachable();
  });
}

// Fills an element the caller has just created, so an optional field that is left out keeps its
// empty default. The three optional fields are the ones that are also written back as null when
// empty.
Status read_stream(Reader& r, ActiveStreamSubscription& s) {
  enum class F : std::uint8_t {
    kName,
    kParameters,
    kActive,
    kIsDefault,
    kHasExplicitSubscription,
    kExpiresAt,
    kLastSyncedAt,
    kProgress,
  };
  static constexpr auto kFields = json::named_fields<F>({
      {F::kName, "name"},
      {F::kParameters, "parameters", Presence::kOptional},
      {F::kActive, "active"},
      {F::kIsDefault, "is_default"},
      {F::kHasExplicitSubscription, "has_explicit_subscription"},
      {F::kExpiresAt, "expires_at", Presence::kOptional},
      {F::kLastSyncedAt, "last_synced_at", Presence::kOptional},
      {F::kProgress, "progress"},
  });
  static constexpr RecordShape kShape{"ActiveStreamSubscription", kFields, ArrayForm::kAllFields};
  return json::read_record(r, kShape, [&](std::size_t field, Reader& in) {
    switch (kFields.id(field)) {
      case F::kName: return in.read(s.name);
      case F::kParameters: return read_parameters(in, s.parameters);
      case F::kActive: return in.read(s.active);
      case F::kIsDefault: return in.read(s.is_default);
      case F::kHasExplicitSubscription: return in.read(s.has_explicit_subscription);
      case F::kExpiresAt: return read_timestamp(in, s.expires_at);
      case F::kLastSyncedAt: return read_timestamp(in, s.last_synced_at);
      case F::kProgress: return read_progress(in, s.progress);
    }
    std::unreachable();
  });
}

Status read_write_checkpoint_data(Reader& r, WriteCheckpointData& out) {
  enum class F : std::uint8_t { kWriteCheckpoint };
  static constexpr auto kFields = json::named_fields<F>({{F::kWriteCheckpoint, "write_checkpoint"}});
  static constexpr RecordShape kShape{"WriteCheckpointData", kFields, ArrayForm::kAllFields};
  // The field index is ignored because the table has a single entry.
  return json::read_record(r, kShape, [&](std::size_t, Reader& in) -> Status {
    // A string token is demanded first, so "42" gives 42 while a bare 42 is refused. The digits
    // are then parsed separately, and located() ties a parse failure to the reader's position;
    // 9223372036854775808 is one past the range and fails.
    QUORVEL_TRY_ASSIGN(const json::StringToken text, in.read_string_token());
    QUORVEL_TRY_ASSIGN(out.write_checkpoint, in.located(json::parse_decimal_int64(text.text)));
    return {};
  });
}

// Both levels accept either form, so {"data":{"write_checkpoint":"42"}} and [["42"]] read as the
// same reply.
json::Result<WriteCheckpointResponse> read_response(Reader& r) {
  enum class F : std::uint8_t { kData };
  static constexpr auto kFields = json::named_fields<F>({{F::kData, "data"}});
  static constexpr RecordShape kShape{"WriteCheckpointResponse", kFields, ArrayForm::kAllFields};
  WriteCheckpointResponse response;
  QUORVEL_TRY(json::read_record(
      r, kShape, [&](std::size_t, Reader& in) { return read_write_checkpoint_data(in, response.data); }));
  return response;
}

}  // namespace

// Works on a reader that may stand in the middle of a larger document, so it consumes just this
// one record; the text version below runs it over a whole document. The result is built in a
// local, and a failure at any depth discards it, leaving no half-read status for the caller.
json::Result<DownloadSyncStatus> read_download_sync_status_record(Reader& r) {
  enum class F : std::uint8_t { kConnected, kConnecting, kStreams, kDownloading };
  static constexpr auto kFields = json::named_fields<F>({
      {F::kConnected, "connected"},
      {F::kConnecting, "connecting"},
      {F::kStreams, "streams"},
      {F::kDownloading, "downloading", Presence::kOptional},
  });
  static constexpr RecordShape kShape{"DownloadSyncStatus", kFields, ArrayForm::kAllFields};
  DownloadSyncStatus status;
  QUORVEL_TRY(json::read_record(r, kShape, [&](std::size_t field, Reader& in) -> json::Status {
    switch (kFields.id(field)) {
      case F::kConnected: return in.read(status.connected);
      case F::kConnecting: return in.read(status.connecting);
      case F::kStreams:
        // Cleared first so that the list holds only the elements of the array about to be read.
        status.streams.clear();
        // Each element is appended empty and then filled in place by read_stream.
        return json::read_list(in,
                               [&](Reader& element) { return read_stream(element, status.streams.emplace_back()); });
      case F::kDownloading: {
        // Only whether a download is under way is kept; its details are the extension's.
        QUORVEL_TRY_ASSIGN(const bool null, in.skip_null());
        status.downloading = !null;
        if (null) return {};
        return in.skip();
      }
    }
    std::unreachable();
  }));
  return status;
}

json::Result<DownloadSyncStatus> read_download_sync_status(std::string_view text) {
  return json::read_document(text, read_download_sync_status_record);
}

// The bytes are viewed as text in place, not copied, so the body has to outlive the call but not
// the result, which holds just a number.
json::Result<WriteCheckpointResponse> read_write_checkpoint_response(std::span<const std::uint8_t> body) {
  // The reader refuses any string that is not UTF-8, so the bytes need no check of their own.
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  return json::read_document(text, read_response);
}

}  // namespace ostrel::client
