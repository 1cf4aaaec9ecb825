// The instruction list of ostrel_control. Each instruction is a one-member object naming its
// variant; the variants with fields of their own take the object or the array of all of them,
// CloseSyncStream carries a record of that name, and the two without fields still need an object
// (whatever it holds is skipped) or an empty array.
#include <type_traits>
#include <utility>

#include "base/try.hpp"
#include "json/record.hpp"
#include "sync/instructions.hpp"

namespace ostrel::client {
namespace {

using json::ArrayForm;
using json::Reader;
using json::RecordShape;
using json::Status;

// A name's index here is the position of its type in Instruction, and read_instruction relies on
// this when it compares a matched index with position_of. Add, move or rename an entry only
// together with the variant's alternatives; the two checks below stop the build otherwise.
constexpr std::string_view kInstructionNames[] = {
    "LogLine",         "UpdateSyncStatus", "EstablishSyncStream", "FetchCredentials",
    "CloseSyncStream", "FlushFileSystem",  "DidCompleteSync",
};
// This catches an alternative added without a name, which the check by type further down would
// miss because it only looks at the types it lists.
static_assert(std::size(kInstructionNames) == std::variant_size_v<Instruction>);

// The position of T among the alternatives of Instruction, which is that of its name.
template <class T, std::size_t I = 0>
constexpr std::size_t position_of() {
  // The search counts up from I = 0: for FetchCredentials it passes 0, 1 and 2 and returns 3. As
  // the untaken branch of if constexpr is not instantiated, the recursion ends at the match. A
  // type that is no alternative runs past the last one and fails to compile.
  if constexpr (std::is_same_v<std::variant_alternative_t<I, Instruction>, T>) {
    return I;
  } else {
    return position_of<T, I + 1>();
  }
}
// Equal counts do not prove equal order. Two alternatives swapped in the variant alone would still
// make seven, but would fail here.
static_assert(kInstructionNames[position_of<LogLine>()] == "LogLine" &&
              kInstructionNames[position_of<UpdateSyncStatus>()] == "UpdateSyncStatus" &&
              kInstructionNames[position_of<EstablishSyncStream>()] == "EstablishSyncStream" &&
              kInstructionNames[position_of<FetchCredentials>()] == "FetchCredentials" &&
              kInstructionNames[position_of<CloseSyncStream>()] == "CloseSyncStream" &&
              kInstructionNames[position_of<FlushFileSystem>()] == "FlushFileSystem" &&
              kInstructionNames[position_of<DidCompleteSync>()] == "DidCompleteSync");

// Kept in the order of LogSeverity, because read_log_line casts the index of the matched name
// straight to the enum.
constexpr std::string_view kSeverityNames[] = {"DEBUG", "INFO", "WARNING"};
static_assert(kSeverityNames[static_cast<std::size_t>(LogSeverity::kWarning)] == "WARNING");

json::Result<LogLine> read_log_line(Reader& r) {
  enum class F : std::uint8_t { kSeverity, kLine };
  static constexpr auto kFields = json::named_fields<F>({{F::kSeverity, "severity"}, {F::kLine, "line"}});
  static constexpr RecordShape kShape{"LogLine", kFields, ArrayForm::kAllFields, json::kExpectStructVariant};
  LogLine log;
  QUORVEL_TRY(json::read_record(r, kShape, [&](std::size_t field, Reader& in) -> Status {
    // The callback receives a position in kFields, and id() turns it back into the enumerator, so
    // the cases do not depend on the order in which the fields are listed.
    switch (kFields.id(field)) {
      case F::kSeverity: {
        // The result is an index into kSeverityNames: "INFO" gives 1, which the cast below turns
        // into kInfo.
        QUORVEL_TRY_ASSIGN(const std::size_t severity, json::read_unit_variant(in, kSeverityNames));
        log.severity = static_cast<LogSeverity>(severity);
        return {};
      }
      case F::kLine: return in.read(log.line);
    }
    // Both enumerators return above. A new field needs its own case, since reaching this line is
    // undefined behaviour.
    std::unreachable();
  }));
  return log;
}

json::Result<UpdateSyncStatus> read_update_sync_status(Reader& r) {
  enum class F : std::uint8_t { kStatus };
  static constexpr auto kFields = json::named_fields<F>({{F::kStatus, "status"}});
  static constexpr RecordShape kShape{"UpdateSyncStatus", kFields, ArrayForm::kAllFields, json::kExpectStructVariant};
  UpdateSyncStatus update;
  // With a single field in the shape there is nothing to tell apart, so the position goes unused.
  // The readers below with one field do the same.
  QUORVEL_TRY(json::read_record(r, kShape, [&](std::size_t, Reader& in) -> Status {
    QUORVEL_TRY_ASSIGN(update.status, read_download_sync_status_record(in));
    return {};
  }));
  return update;
}

json::Result<EstablishSyncStream> read_establish_sync_stream(Reader& r) {
  // checkpoint_request, which the extension writes beside the request, is skipped.
  enum class F : std::uint8_t { kRequest };
  static constexpr auto kFields = json::named_fields<F>({{F::kRequest, "request"}});
  static constexpr RecordShape kShape{"EstablishSyncStream", kFields, ArrayForm::kAllFields,
                                      json::kExpectStructVariant};
  EstablishSyncStream establish;
  QUORVEL_TRY(json::read_record(r, kShape, [&](std::size_t, Reader& in) -> Status {
    // The value is taken as its raw JSON text rather than decoded into a record, so the request
    // keeps the form it arrived in.
    QUORVEL_TRY_ASSIGN(const std::string_view raw, in.read_raw());
    // A string_view owns nothing, while the instruction is used long after this callback has
    // returned, so the text is copied.
    establish.request = std::string(raw);
    return {};
  }));
  return establish;
}

json::Result<FetchCredentials> read_fetch_credentials(Reader& r) {
  enum class F : std::uint8_t { kDidExpire };
  static constexpr auto kFields = json::named_fields<F>({{F::kDidExpire, "did_expire"}});
  static constexpr RecordShape kShape{"FetchCredentials", kFields, ArrayForm::kAllFields, json::kExpectStructVariant};
  FetchCredentials fetch;
  QUORVEL_TRY(json::read_record(r, kShape, [&](std::size_t, Reader& in) { return in.read(fetch.did_expire); }));
  return fetch;
}

json::Result<CloseSyncStream> read_close_sync_stream(Reader& r) {
  enum class F : std::uint8_t { kHideDisconnect };
  static constexpr auto kFields = json::named_fields<F>({{F::kHideDisconnect, "hide_disconnect"}});
  // The shape leaves out kExpectStructVariant, unlike the other readers, because this variant
  // wraps a record. read_instruction makes the same distinction when it words its error for a
  // missing payload.
  static constexpr RecordShape kShape{"CloseSyncStream", kFields, ArrayForm::kAllFields};
  CloseSyncStream close;
  QUORVEL_TRY(json::read_record(r, kShape, [&](std::size_t, Reader& in) { return in.read(close.hide_disconnect); }));
  return close;
}

// DidCompleteSync's applied_checkpoint_request_id is skipped with everything else.
template <class T>
json::Result<T> read_without_fields(Reader& r, std::string_view name) {
  // The field list is empty, so no key can select a field and the callback below has nothing to
  // handle. Giving one of these types a field means writing it a reader of its own.
  const RecordShape shape{name, {}, ArrayForm::kAllFields, json::kExpectStructVariant};
  QUORVEL_TRY(json::read_record(r, shape, [](std::size_t, Reader&) -> Status { std::unreachable(); }));
  return T{};
}

// Brings the differently typed results of the readers to one Status, so that each case of the
// switch can be a single QUORVEL_TRY. On success the assignment makes `out` hold T; on failure
// `out` is left as it was.
template <class T>
Status assign(json::Result<T> read, Instruction& out) {
  if (!read) return std::unexpected(std::move(read).error());
  out = std::move(*read);
  return {};
}

// Reads one element in a fixed order: the variant's head, its payload through the reader for that
// type, then its end. A failure at any step returns at once.
Status read_instruction(Reader& r, std::vector<Instruction>& list) {
  QUORVEL_TRY_ASSIGN(const json::VariantHead head, r.begin_variant());
  QUORVEL_TRY_ASSIGN(const std::size_t index, r.located(json::match_variant(head.name.text, kInstructionNames)));
  const bool newtype = index == position_of<CloseSyncStream>();  // it carries its record whole
  // A name that comes without a payload is refused for every variant, even for FlushFileSystem and
  // DidCompleteSync, which have no fields to read. The check comes before the list grows, so a
  // refused name adds no element.
  if (!head.has_payload) {
    return r.fail(json::invalid_type(json::kFoundUnitVariant,
                                     newtype ? json::kExpectNewtypeVariant : json::kExpectStructVariant));
  }
  // The new element starts as a default LogLine, the first alternative, and is overwritten by
  // assign. If its reader fails it stays behind in `list`, which does no harm because the caller
  // then returns the error instead of the list. The reference stays valid as nothing else is
  // appended before this function returns.
  Instruction& out = list.emplace_back();
  switch (index) {
    case position_of<LogLine>(): QUORVEL_TRY(assign(read_log_line(r), out)); break;
    case position_of<UpdateSyncStatus>(): QUORVEL_TRY(assign(read_update_sync_status(r), out)); break;
    case position_of<EstablishSyncStream>(): QUORVEL_TRY(assign(read_establish_sync_stream(r), out)); break;
    case position_of<FetchCredentials>(): QUORVEL_TRY(assign(read_fetch_credentials(r), out)); break;
    case position_of<CloseSyncStream>(): QUORVEL_TRY(assign(read_close_sync_stream(r), out)); break;
    case position_of<FlushFileSystem>():
      QUORVEL_TRY(assign(read_without_fields<FlushFileSystem>(r, "FlushFileSystem"), out));
      break;
    case position_of<DidCompleteSync>():
      QUORVEL_TRY(assign(read_without_fields<DidCompleteSync>(r, "DidCompleteSync"), out));
      break;
    // The index comes from matching against kInstructionNames, and each of its seven positions has
    // a case above. A new instruction needs one too, as the compile-time checks on the names do
    // not cover this switch.
    default: std::unreachable();
  }
  return r.end_variant();
}

json::Result<std::vector<Instruction>> read_list_of_instructions(Reader& r) {
  std::vector<Instruction> list;
  // Elements are appended in the order of the array, which is the order the iteration carries them
  // out in. The list is returned only once the whole array has been read.
  QUORVEL_TRY(json::read_list(r, [&](Reader& in) { return read_instruction(in, list); }));
  return list;
}

}  // namespace

json::Result<std::vector<Instruction>> read_instructions(std::string_view text) {
  return json::read_document(text, read_list_of_instructions);
}

}  // namespace ostrel::client
