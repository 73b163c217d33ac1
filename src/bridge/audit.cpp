#include "bridge/audit.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <map>
#include <set>

#include "base/text.hpp"
#include "bridge/audit_journal.hpp"
#include "bridge/audit_sanitizer.hpp"
#include "bridge/replay_hint.hpp"
#include "bridge/replay_shared.hpp"
#include "bridge/tool_execution_hooks.hpp"

namespace corvane::bridge {

namespace {

// Lookups shared with the replay side: null for an absent member or a non-object.
const base::Json* Member(const base::Json& object, std::string_view key) { return replayMember(object, key); }
const std::string* TextMember(const base::Json& object, std::string_view key) {
  return replayText(object, key);
}

base::Json TextOrNull(const base::Json& object, std::string_view key) {
  const std::string* s = TextMember(object, key);
  return s != nullptr ? base::Json(*s) : base::Json(nullptr);
}

// The result's own screenshot id; a screenshot without one gets one from the clock.
base::Json AuditScreenshotID(std::string_view action, const base::Json& result) {
  if (const std::string* shot = TextMember(result, "screenshotId")) return *shot;
  if (action == "corvane_screenshot") return "shot-" + std::to_string(base::NowUnixMillis());
  return nullptr;
}

// Masked value of a member; null when the member is absent.
base::Json MaskedMember(const base::Json& object, std::string_view key) {
  const base::Json* v = Member(object, key);
  return v != nullptr ? MaskStateValue(*v) : base::Json(nullptr);
}

const RE2& CookieHeaderPattern() {
  static const RE2 pattern(R"((?i)cookieHeader\s*[:=]\s*[^\s,;]+)");
  return pattern;
}
const RE2& SetCookiePattern() {
  static const RE2 pattern(R"((?i)(set-cookie\s*[:=]\s*)[^\n]+)");
  return pattern;
}

std::string KeyChanged(std::string_view action, const base::Json& args) {
  if (action == "corvane_navigate") return "url";
  if (action == "corvane_get_cookies") {
    const std::string* domain = TextMember(args, "domain");
    return domain != nullptr ? "cookies:" + *domain : "cookies:*";
  }
  const std::string* selector = TextMember(args, "selector");
  return selector != nullptr ? *selector : "";
}

}  // namespace

std::string extractAuditURL(std::string_view toolName, const base::Json& args, const base::Json& result) {
  if (toolName == "corvane_navigate") {
    if (const std::string* url = TextMember(args, "url")) return *url;
  }
  if (const std::string* tabUrl = TextMember(result, "tabUrl")) return *tabUrl;
  if (const std::string* url = TextMember(result, "url")) return *url;
  return "";
}

base::Json MaskStateValue(const base::Json& value) {
  if (value.is_null() || value.is_boolean() || value.is_number()) return value;
  if (value.is_string())
    return "[MASKED length=" + std::to_string(value.get_ref<const std::string&>().size()) + "]";
  if (value.is_object()) {
    base::Json out = base::Json::object();
    for (const auto& [k, v] : value.items()) out[k] = MaskStateValue(v);
    return out;
  }
  if (value.is_array()) {
    base::Json out = base::Json::array();
    for (const auto& v : value) out.push_back(MaskStateValue(v));
    return out;
  }
  return "[MASKED]";
}

base::Json InferMaskedNewState(std::string_view action, const base::Json& args, const base::Json& result) {
  if (action == "corvane_type_text") {
    return base::Json{{"selector", TextOrNull(args, "selector")}, {"text", MaskedMember(args, "text")}};
  }
  if (action == "corvane_get_cookies") {
    const std::string* domain = TextMember(args, "domain");
    const base::Json* count = Member(result, "count");
    return base::Json{{"domain", domain != nullptr ? *domain : "*"},
                      {"cookieCount", count != nullptr && count->is_number() ? *count : base::Json(nullptr)},
                      {"cookieHeader", "[MASKED]"}};
  }
  if (action == "corvane_navigate") return base::Json{{"url", MaskedMember(args, "url")}};
  if (args.is_object() && !args.empty()) return MaskStateValue(args);
  return nullptr;
}

std::string SanitizeAuditError(std::string_view action, std::string_view errorText) {
  if (errorText.empty()) return "";
  if (action == "corvane_get_cookies") return "Cookie retrieval failed (details redacted).";
  std::string out(errorText);
  RE2::GlobalReplace(&out, CookieHeaderPattern(), "cookieHeader=[MASKED]");
  RE2::GlobalReplace(&out, SetCookiePattern(), R"(\1[MASKED])");
  return out;
}

namespace {
// Every member of a call's result that the entry or its replay hint looks at.
constexpr std::string_view kResultMembersRead[] = {"tabUrl", "url", "count", "screenshotId", "inputType"};
}  // namespace

namespace {

// The members of a call's result that an entry reads; none when the result counts as none. Whether it
// counts at all is decided as a whole parse would (a screenshot's result is megabytes of text).
std::optional<base::Json> AuditedResult(const AuditCall& call) {
  if (!call.result) return std::nullopt;
  auto parsed = base::ParseJSONMembers(*call.result, kResultMembersRead);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

const base::Json& AuditedArgs(const AuditCall& call) {
  static const base::Json kNone = base::Json::object();
  return call.arguments.is_object() ? call.arguments : kNone;
}

base::Json ReplayHintText(const AuditCall& call, const base::Json& args,
                          const std::optional<base::Json>& result) {
  if (auto built = BuildReplayHint(call.toolName, args, result)) {
    if (auto text = base::Write(*built)) return std::move(*text);
  }
  return nullptr;
}

std::string replaceURL(std::string text, std::string_view page, std::string_view sanitised) {
  if (page.empty() || sanitised == page) return text;
  for (auto at = text.find(page); at != std::string::npos; at = text.find(page, at + sanitised.size()))
    text.replace(at, page.size(), sanitised);
  return text;
}

// The text with the call's page URL, and a navigate's "url" given as a list or an object (which a
// refusal names by its JSON text), in the form the journal keeps.
std::string withURLsSanitised(std::string text, std::string_view toolName, const base::Json& args,
                              std::string_view page, std::string_view sanitised) {
  text = replaceURL(std::move(text), page, sanitised);
  if (toolName != "corvane_navigate" || !args.is_object()) return text;
  const auto url = args.find("url");
  if (url == args.end() || !(url->is_array() || url->is_object())) return text;
  const base::Json kept = SanitizeAuditURLsIn(*url);
  return replaceURL(std::move(text), urlArgText(&*url), urlArgText(&kept));
}

// The call's page URL as the entry keeps it, and the call's error with its URLs kept the same way (a
// refused navigate names the URL it was given).
struct AuditedURL {
  std::string url;
  std::string error;

  AuditedURL(const AuditCall& call, const base::Json& args, const base::Json& result) {
    const std::string page = extractAuditURL(call.toolName, args, result);
    url = SanitizeAuditURL(page);
    if (call.error) error = withURLsSanitised(*call.error, call.toolName, args, page, url);
  }
};

}  // namespace

std::string WithCallURLSanitised(std::string text, std::string_view toolName, const base::Json& args) {
  const std::string page = extractAuditURL(toolName, args, nullptr);
  return withURLsSanitised(std::move(text), toolName, args, page, SanitizeAuditURL(page));
}

namespace {

// A text member of an entry: absent ones are written as null.
using NullableText = std::optional<std::string_view>;

NullableText TextOf(const std::string* s) { return s != nullptr ? NullableText(*s) : std::nullopt; }

// What a journal entry is made of, read from a raw entry or straight from a call. Texts point into the
// raw entry, the call or the CallParts that own them.
struct EntryParts {
  NullableText source, sessionId, status, timestamp, url, replayHint;
  std::string_view action, error;
  base::Json durationMs;  // a number, or null
  const base::Json* args = nullptr;
  const base::Json* result = nullptr;
  base::Json screenshotId;
  // Only an extension's entries carry these; absent when null.
  const base::Json* visualCheckpoints = nullptr;
  const base::Json* postActionVerification = nullptr;
};

// The members of a journal entry, written once for both ways of making it: the entry document and its
// line written straight from the parts. In key order, which is the order the written document has.
template <class Out>
void EntryMembers(const EntryParts& p, Out& out) {
  out.text("action", p.action);
  out.json("durationMs", p.durationMs);
  out.text("error", SanitizeAuditError(p.action, p.error));
  out.text("keyChanged", KeyChanged(p.action, *p.args));
  out.json("newState", InferMaskedNewState(p.action, *p.args, *p.result));
  out.text("oldState", std::string_view("[MASKED unavailable]"));
  out.optional("postActionVerification", p.postActionVerification);
  out.nullable("replayHint", p.replayHint);
  out.json("screenshotId", p.screenshotId);
  out.nullable("sessionId", p.sessionId);
  out.nullable("source", p.source);
  out.nullable("status", p.status);
  out.nullable("timestamp", p.timestamp);
  out.nullable("url", p.url);
  out.optional("visualCheckpoints", p.visualCheckpoints);
}

// The entry as a document.
struct EntryDocument {
  base::Json entry = base::Json::object();

  void text(AuditKey key, std::string_view value) { entry[std::string(key.name())] = std::string(value); }
  void nullable(AuditKey key, NullableText value) {
    if (value) text(key, *value);
    else entry[std::string(key.name())] = nullptr;
  }
  void json(AuditKey key, base::Json value) { entry[std::string(key.name())] = std::move(value); }
  void optional(AuditKey key, const base::Json* value) {
    if (value != nullptr) entry[std::string(key.name())] = *value;
  }
};

// The entry written straight into its line, and whether the sanitiser keeps it as it is.
struct EntryLine {
  base::JsonWriter w;
  bool kept = true;
#ifndef NDEBUG
  std::string_view last;
#endif

  void key(AuditKey key) {
#ifndef NDEBUG
    // The document writes its keys sorted; the line must have them in the same order.
    assert(last < key.name());
    last = key.name();
#endif
    w.key(key.name());
  }
  void text(AuditKey key, std::string_view value) {
    this->key(key);
    w.string(value);
    kept = kept && AuditSanitiserKeepsText(key, value);
  }
  void nullable(AuditKey key, NullableText value) {
    if (value) return text(key, *value);
    this->key(key);
    w.null();
  }
  void json(AuditKey key, const base::Json& value) {
    this->key(key);
    w.value(value);
    kept = kept && AuditSanitiserKeepsMember(key, value);
  }
  void optional(AuditKey key, const base::Json* value) {
    if (value != nullptr) json(key, *value);
  }
};

base::Json EntryDocumentOf(const EntryParts& parts) {
  EntryDocument out;
  EntryMembers(parts, out);
  return std::move(out.entry);
}

// The raw entry's members, read in place (a result can hold a whole screenshot); members of the wrong type
// count as absent.
struct RawParts : EntryParts {
  std::string extractedURL;

  explicit RawParts(const base::Json& raw) {
    static const base::Json kNull;
    const base::Json* argsMember = Member(raw, "args");
    const base::Json* resultMember = Member(raw, "result");
    args = argsMember != nullptr && argsMember->is_object() ? argsMember : &kNull;
    result = resultMember != nullptr && resultMember->is_object() ? resultMember : &kNull;
    const std::string* actionText = TextMember(raw, "action");
    action = actionText != nullptr ? std::string_view(*actionText) : std::string_view();
    source = TextOf(TextMember(raw, "source"));
    sessionId = TextOf(TextMember(raw, "sessionId"));
    status = TextOf(TextMember(raw, "status"));
    timestamp = TextOf(TextMember(raw, "timestamp"));
    replayHint = TextOf(TextMember(raw, "replayHint"));
    const base::Json* duration = Member(raw, "durationMs");
    if (duration != nullptr && duration->is_number()) durationMs = *duration;
    if (const std::string* tabUrl = TextMember(raw, "tabUrl")) {
      url = *tabUrl;
    } else {
      extractedURL = extractAuditURL(action, *args, *result);
      if (!extractedURL.empty()) url = extractedURL;
    }
    const std::string* errorText = TextMember(raw, "error");
    error = errorText != nullptr ? std::string_view(*errorText) : std::string_view();
    screenshotId = AuditScreenshotID(action, *result);
    if (const base::Json* cps = Member(raw, "visualCheckpoints");
        cps != nullptr && cps->is_array() && !cps->empty())
      visualCheckpoints = cps;
    if (const base::Json* pav = Member(raw, "postActionVerification"); pav != nullptr && !pav->is_null())
      postActionVerification = pav;
  }
};

// A call's members as its raw entry would hold them, made once for all that is written of the call: its
// screenshot id may come from the clock.
struct CallParts : EntryParts {
  std::optional<base::Json> parsed;
  AuditedURL audited;
  std::string time;
  base::Json hint;

  CallParts(const AuditCall& call, base::SystemTime now)
      : parsed(AuditedResult(call)),
        audited(call, AuditedArgs(call), parsed ? *parsed : NoResult()),
        time(base::FormatRFC3339Nano(now)),
        hint(ReplayHintText(call, AuditedArgs(call), parsed)) {
    args = &AuditedArgs(call);
    result = parsed ? &*parsed : &NoResult();
    action = call.toolName;
    source = call.source;
    sessionId = call.sessionID;
    status = call.error ? "error" : "ok";
    durationMs = call.durationMs;
    timestamp = time;
    url = audited.url;  // always a text, so never looked for again
    error = audited.error;
    replayHint = hint.is_string() ? NullableText(hint.get_ref<const std::string&>()) : std::nullopt;
    screenshotId = AuditScreenshotID(action, *result);
  }
  CallParts(const CallParts&) = delete;
  CallParts& operator=(const CallParts&) = delete;

 private:
  static const base::Json& NoResult() {
    static const base::Json kNull;
    return kNull;
  }
};

WrittenAuditEntry WriteEntry(const EntryParts& parts) {
  EntryLine out;
  out.w.reserve(512);
  out.w.beginObject();
  EntryMembers(parts, out);
  out.w.endObject();
  return {out.w.take(), out.kept};
}

}  // namespace

base::Json BuildActionJournalEntry(const base::Json& raw) { return EntryDocumentOf(RawParts(raw)); }

base::Json buildAuditEntry(const AuditCall& call, base::SystemTime now) {
  return EntryDocumentOf(CallParts(call, now));
}

WrittenAuditEntry writeAuditEntryText(const AuditCall& call, base::SystemTime now) {
  return WriteEntry(CallParts(call, now));
}

namespace {
std::string AuditedPart(const base::Result<base::Json>& parsed) {
  if (!parsed || !parsed->is_object()) return "null";
  auto text = base::Write(*parsed, {.escapeHTML = false});
  return text ? std::move(*text) : std::string("null");
}
}  // namespace

std::string AuditedPartOfResult(std::string_view result) {
  return AuditedPart(base::ParseJSONMembers(result, kResultMembersRead));
}

std::string AuditedPartOfResult(std::string_view result, const base::TextIndex& index) {
  return AuditedPart(base::ParseJSONMembers(result, kResultMembersRead, index));
}

void WriteAuditEntry(base::Logger& logger, AuditJournal* journal, const AuditCall& call) {
  const CallParts parts(call, base::Now());
  WrittenAuditEntry written = WriteEntry(parts);
  // The log shows the journal's line, so that a value the sanitiser takes out never reaches it either.
  // Most entries hold nothing the sanitiser changes: the written text is then that line.
  base::Result<std::string> line = std::move(written.text);
  base::Json sanitised;
  if (!line || !written.keptBySanitiser) {
    sanitised = SanitizeAuditPayload(EntryDocumentOf(parts));
    line = base::Write(sanitised);
  }
  if (line) {
    logger.logf("audit: {}", *line);
  } else {
    logger.logf("audit: tool={} status={} durationMs={} (marshal failed: {})", call.toolName,
                call.error ? "error" : "ok", call.durationMs, line.error().message());
  }
  if (journal == nullptr) return;
  auto onFailure = [&logger](const base::Error& e) {
    logger.logf("audit journal write failed: {}", e.message());
  };
  // An entry that cannot be written fails in the journal, which says so.
  if (line) journal->AppendText(std::move(*line), std::move(onFailure));
  else journal->Append(std::move(sanitised), std::move(onFailure));
}

Response handleAuditBuildEntry(const AuditBuildEntryRequest& request) {
  if (request.entry.empty()) return BadBody(Contract::Standard, base::Error("entry is required"));
  return WriteJSON(200, BuildActionJournalEntry(request.entry.value));
}

AuditMaskStateAnswer handleAuditMaskState(const AuditMaskStateRequest& request) {
  return {MaskStateValue(request.value)};
}

AuditExtractUrlAnswer handleAuditExtractUrl(const AuditExtractUrlRequest& request) {
  return {extractAuditURL(request.name, request.args.value, request.result.value)};
}

// ---- Session analysis ----

std::optional<std::int64_t> ParseIsoTimestamp(std::string_view text) {
  std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return std::nullopt;
  return ToTimestampMs(trimmed);
}

namespace {

constexpr std::int64_t kMillisPerDay = 86400000;

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Days since the epoch of the local calendar date at that instant.
std::int64_t LocalDayNumber(std::int64_t unixMillis) {
  std::int64_t offsetMs =
      static_cast<std::int64_t>(base::LocalOffsetSeconds(base::FromUnixMillis(unixMillis))) * 1000;
  return FloorDiv(base::SaturatingAdd(unixMillis, offsetMs), kMillisPerDay);
}

base::Json HourBuckets(const std::array<std::int64_t, 24>& counts) {
  base::Json out = base::Json::array();
  for (int h = 0; h < 24; ++h) out.push_back({{"count", counts[h]}, {"hour", h}});
  return out;
}

base::Json AnalysisAnswer(base::SystemTime now, std::size_t total, std::size_t urls, std::size_t today,
                          std::int64_t avg, base::Json urlCounts, const std::array<std::int64_t, 24>& hours,
                          base::Json transitions, base::Json recent) {
  return base::Json{{"success", true},
                    {"generatedAt", base::FormatRFC3339Nano(now)},
                    {"totalActions", total},
                    {"uniqueUrls", urls},
                    {"sessionsToday", today},
                    {"avgSessionDurationSec", avg},
                    {"urlCounts", std::move(urlCounts)},
                    {"hourlyActivity", HourBuckets(hours)},
                    {"flowTransitions", std::move(transitions)},
                    {"recent", std::move(recent)}};
}

std::string TrimmedText(const base::Json& record, std::string_view key) {
  const std::string* s = TextMember(record, key);
  return s != nullptr ? std::string(base::TrimSpace(*s)) : std::string();
}

// Highest count first; ties keep the map's key order.
std::vector<std::pair<std::string, std::int64_t>> TopCounts(const std::map<std::string, std::int64_t>& counts,
                                                            std::size_t n) {
  std::vector<std::pair<std::string, std::int64_t>> out(counts.begin(), counts.end());
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (out.size() > n) out.resize(n);
  return out;
}

}  // namespace

bool IsSameLocalDay(std::int64_t unixMillis, base::SystemTime reference) {
  return LocalDayNumber(unixMillis) == LocalDayNumber(base::ToUnixMillis(reference));
}

base::Json NormalizeRecentRecord(const base::Json& record) {
  const base::Json* duration = Member(record, "durationMs");
  bool finite = duration != nullptr && duration->is_number() && FiniteFloat(*duration).has_value();
  return base::Json{{"timestamp", TextOrNull(record, "timestamp")},
                    {"sessionId", TextOrNull(record, "sessionId")},
                    {"action", TextOrNull(record, "action")},
                    {"status", TextOrNull(record, "status")},
                    {"url", TextOrNull(record, "url")},
                    {"durationMs", finite ? *duration : base::Json(nullptr)}};
}

base::Json BuildEmptySessionAnalysis(base::SystemTime now) {
  return AnalysisAnswer(now, 0, 0, 0, 0, base::Json::array(), {}, base::Json::array(), base::Json::array());
}

namespace {

struct TimedRecord {
  const base::Json* record;
  std::int64_t timeMs;
  bool hasTime;
};

// Untimed records first, in input order; then by time, equal times in input order.
std::vector<TimedRecord> TimeOrder(const std::vector<base::Json>& records) {
  std::vector<TimedRecord> order;
  order.reserve(records.size());
  for (const base::Json& record : records) {
    std::optional<std::int64_t> t;
    if (const std::string* ts = TextMember(record, "timestamp")) t = ParseIsoTimestamp(*ts);
    order.push_back({&record, t.value_or(0), t.has_value()});
  }
  std::stable_sort(order.begin(), order.end(), [](const TimedRecord& a, const TimedRecord& b) {
    if (a.hasTime != b.hasTime) return !a.hasTime;
    return a.hasTime && a.timeMs < b.timeMs;
  });
  return order;
}

// What the records count, walked in time order.
struct ActivityTally {
  struct Bounds {
    std::int64_t first, last;
  };
  std::map<std::string, std::int64_t> urlCounts, transitions;
  std::map<std::string, Bounds> sessions;
  std::map<std::string, std::string> previousAction;
  std::set<std::string> activeToday;
  std::array<std::int64_t, 24> hours{};

  void add(const TimedRecord& r, std::int64_t today) {
    std::string session = TrimmedText(*r.record, "sessionId");
    std::string action = TrimmedText(*r.record, "action");
    std::string url = TrimmedText(*r.record, "url");
    if (!url.empty()) ++urlCounts[url];
    if (r.hasTime) {
      ++hours[static_cast<std::size_t>(FloorDiv(r.timeMs, 3600000) % 24 + 24) % 24];
      if (!session.empty()) {
        if (LocalDayNumber(r.timeMs) == today) activeToday.insert(session);
        auto [it, added] = sessions.try_emplace(session, Bounds{r.timeMs, r.timeMs});
        if (!added) {
          it->second.first = std::min(it->second.first, r.timeMs);
          it->second.last = std::max(it->second.last, r.timeMs);
        }
      }
    }
    if (!session.empty() && !action.empty()) {
      auto [it, first] = previousAction.try_emplace(session, action);
      if (!first) {
        ++transitions[it->second + " -> " + action];
        it->second = action;
      }
    }
  }

  // The mean span of the timed sessions, in whole seconds.
  std::int64_t averageSessionSeconds() const {
    if (sessions.empty()) return 0;
    double sum = 0;
    for (const auto& [id, b] : sessions) sum += static_cast<double>(b.last - b.first);
    return std::llround(sum / static_cast<double>(sessions.size()) / 1000.0);
  }
};

base::Json TopUrls(const std::map<std::string, std::int64_t>& urlCounts) {
  base::Json urls = base::Json::array();
  for (const auto& [url, count] : TopCounts(urlCounts, 12)) urls.push_back({{"count", count}, {"url", url}});
  return urls;
}

base::Json TopFlows(const std::map<std::string, std::int64_t>& transitions) {
  base::Json flows = base::Json::array();
  for (const auto& [key, count] : TopCounts(transitions, 12)) {
    auto sep = key.find(" -> ");
    std::string from = key.substr(0, sep);
    std::string to = sep == std::string::npos ? "" : key.substr(sep + 4);
    flows.push_back({{"count", count}, {"from", from}, {"to", to}});
  }
  return flows;
}

// The last 20 records in time order.
base::Json RecentRecords(const std::vector<TimedRecord>& order) {
  base::Json recent = base::Json::array();
  for (std::size_t i = order.size() > 20 ? order.size() - 20 : 0; i < order.size(); ++i) {
    recent.push_back(NormalizeRecentRecord(*order[i].record));
  }
  return recent;
}

}  // namespace

base::Json BuildSessionAnalysis(const std::vector<base::Json>& records, base::SystemTime now) {
  if (records.empty()) return BuildEmptySessionAnalysis(now);
  const std::vector<TimedRecord> order = TimeOrder(records);
  ActivityTally tally;
  const std::int64_t today = LocalDayNumber(base::ToUnixMillis(now));
  for (const TimedRecord& r : order) tally.add(r, today);
  return AnalysisAnswer(now, records.size(), tally.urlCounts.size(), tally.activeToday.size(),
                        tally.averageSessionSeconds(), TopUrls(tally.urlCounts), tally.hours,
                        TopFlows(tally.transitions), RecentRecords(order));
}

std::size_t sessionAnalysisLimit(const std::optional<double>& maxEntries) {
  if (!maxEntries) return kSessionAnalysisDefaultLimit;
  return static_cast<std::size_t>(std::clamp(std::floor(*maxEntries), 100.0, 20000.0));
}

base::Json handleAuditSessionAnalysis(const SessionAnalysisRequest& request) {
  const std::size_t limit = sessionAnalysisLimit(request.maxEntries);
  const std::size_t from = request.records.size() > limit ? request.records.size() - limit : 0;
  std::vector<base::Json> objects;
  for (std::size_t i = from; i < request.records.size(); ++i) {
    if (request.records[i].is_object()) objects.push_back(request.records[i]);
  }
  return BuildSessionAnalysis(objects, base::Now());
}

}  // namespace corvane::bridge
