#pragma once
// The journal entry of every finished tool call (what changed is kept as a masked state, cookie
// values are cut from error texts), the audit endpoints that let the extension build entries by the
// same rules, and the session analysis over entries that the extension posts back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.hpp"
#include "base/logger.hpp"
#include "base/time.hpp"
#include "bridge/http.hpp"
#include "bridge/tool_call.hpp"

namespace corvane::bridge {

class AuditJournal;

// ---- Entries ----

// The page URL of a call: a navigate's "url" argument, else the result's "tabUrl", else its "url",
// else empty. args and result are objects, or null when there are none.
std::string extractAuditURL(std::string_view toolName, const base::Json& args, const base::Json& result);
// The text with every copy of the call's page URL in the form the journal keeps (a refused navigate's
// error names the URL it was given, a list or an object by its JSON text with every URL in it kept so
// too), so that neither the journal nor the log holds its secrets.
std::string WithCallURLSanitised(std::string text, std::string_view toolName, const base::Json& args);
// Texts become "[MASKED length=%d]"; containers are masked member by member.
base::Json MaskStateValue(const base::Json& value);
base::Json InferMaskedNewState(std::string_view action, const base::Json& args, const base::Json& result);
// Cookie values removed; every error of the cookie tool replaced by a fixed text.
std::string SanitizeAuditError(std::string_view action, std::string_view errorText);
// The action journal entry of a raw audit entry (an object; members of the wrong type count as absent).
base::Json BuildActionJournalEntry(const base::Json& raw);
// The entry BuildActionJournalEntry makes of the call's raw entry (stamped with now), built without the raw
// entry from the same list of members.
base::Json buildAuditEntry(const AuditCall& call, base::SystemTime now);
// The text of buildAuditEntry's entry, written member by member without building it, and whether the
// sanitiser keeps that entry as it is; fails where writing the entry would.
struct WrittenAuditEntry {
  base::Result<std::string> text;
  bool keptBySanitiser = false;
};
WrittenAuditEntry writeAuditEntryText(const AuditCall& call, base::SystemTime now);
// A small text that stands in for a call's result with the same entry: the members the entry reads, or
// "null" when the result counts as none (not an object, or refused by the reader).
std::string AuditedPartOfResult(std::string_view result);
// The same for a result cut out of a text validated whole with this index, which is not scanned again.
std::string AuditedPartOfResult(std::string_view result, const base::TextIndex& index);
// Builds the entry, sanitises it, logs it ("audit: %s") and hands the same line to the journal when
// there is one.
void WriteAuditEntry(base::Logger& logger, AuditJournal* journal, const AuditCall& call);

struct AuditBuildEntryRequest {
  base::JsonObject entry;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("entry", &AuditBuildEntryRequest::entry)};
  }
};
Response handleAuditBuildEntry(const AuditBuildEntryRequest& request);

struct AuditMaskStateRequest {
  base::Json value;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("value", &AuditMaskStateRequest::value)};
  }
};
struct AuditMaskStateAnswer {
  base::Json masked;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("masked", &AuditMaskStateAnswer::masked)};
  }
};
AuditMaskStateAnswer handleAuditMaskState(const AuditMaskStateRequest& request);

struct AuditExtractUrlRequest {
  std::string name;
  base::JsonObject args;
  base::JsonObject result;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("name", &AuditExtractUrlRequest::name),
                      base::Field("args", &AuditExtractUrlRequest::args),
                      base::Field("result", &AuditExtractUrlRequest::result)};
  }
};
struct AuditExtractUrlAnswer {
  std::string url;
  static constexpr auto jsonFields() { return std::tuple{base::Field("url", &AuditExtractUrlAnswer::url)}; }
};
AuditExtractUrlAnswer handleAuditExtractUrl(const AuditExtractUrlRequest& request);

// ---- Session analysis ----

// Milliseconds since the epoch of a trimmed RFC 3339 text; none when it does not read.
std::optional<std::int64_t> ParseIsoTimestamp(std::string_view text);
// The millisecond time falls on the reference time's calendar date in the machine's local zone.
bool IsSameLocalDay(std::int64_t unixMillis, base::SystemTime reference);
// "timestamp", "sessionId", "action", "status", "url" (texts as they stand) and a finite "durationMs",
// each null otherwise.
base::Json NormalizeRecentRecord(const base::Json& record);
base::Json BuildEmptySessionAnalysis(base::SystemTime now);
base::Json BuildSessionAnalysis(const std::vector<base::Json>& records, base::SystemTime now);

inline constexpr std::size_t kSessionAnalysisDefaultLimit = 5000;

struct SessionAnalysisRequest {
  std::vector<base::Json> records;
  std::optional<double> maxEntries;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("records", &SessionAnalysisRequest::records),
                      base::Field("maxEntries", &SessionAnalysisRequest::maxEntries)};
  }
};
// How many of the last records are analysed: 5000 by default, else the floor of maxEntries in 100..20000.
std::size_t sessionAnalysisLimit(const std::optional<double>& maxEntries);
base::Json handleAuditSessionAnalysis(const SessionAnalysisRequest& request);

}  // namespace corvane::bridge
