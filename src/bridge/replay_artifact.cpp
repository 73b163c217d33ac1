/*
 * Turns posted journal entries into a replay artifact. Entries are kept by status and session, and
 * the first kept entry whose timestamp parses becomes time zero. Each kept entry's source events
 * come from its hint, or from a hint rebuilt from its action. These events are normalised,
 * numbered from 1 across all entries and placed on one timeline of offsets. Kept entries that
 * carry context-lock assertions add a record to the artifact's context-lock summary. The kept
 * entries also feed the index summary and the SHA-256 signature. The handler answers 422 when the
 * signature text cannot be written.
 */
#include "bridge/replay_artifact.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/time.hpp"
#include "bridge/replay_context_lock.hpp"
#include "bridge/replay_hint.hpp"
#include "bridge/replay_shared.hpp"

namespace corvane::bridge {
namespace {

// The entry's "action" unchanged when it has non-blank content, else "unknown".
base::Json SourceAction(const base::Json& entry) {
  // The original value is returned, so a non-blank action keeps any surrounding spaces.
  const base::Json* action = JsonPath(entry, {"action"});
  if (action != nullptr && action->is_string() &&
      !base::TrimSpace(action->get_ref<const std::string&>()).empty()) {
    return *action;
  }
  return "unknown";
}

// An entry is kept only when it is an object. Unless errors are included, its "status" must equal
// the text "ok". When a session filter is set, its "sessionId" must equal the trimmed filter.
bool Kept(const base::Json& entry, const ReplayArtifactOptions& options) {
  if (!entry.is_object()) return false;
  if (!options.includeErrors) {
    const base::Json* status = JsonPath(entry, {"status"});
    if (status == nullptr || *status != "ok") return false;
  }
  if (!options.sessionId.empty()) {
    const base::Json* session = JsonPath(entry, {"sessionId"});
    if (session == nullptr || *session != options.sessionId) return false;
  }
  return true;
}

// What every event of one entry shares.
struct EntryFacts {
  // Null when no verification status can be inferred for the entry.
  base::Json verification;  // text or null
  base::Json checkpointIds;
  base::Json source;
};

// Computed once per entry and copied into each of its events.
EntryFacts FactsOf(const base::Json& entry) {
  std::string verification = InferVerificationStatus(entry);
  return {verification.empty() ? base::Json(nullptr) : base::Json(std::move(verification)),
          base::Json(ExtractCheckpointIds(entry)),
          {{"action", SourceAction(entry)},
           {"line", JsonMemberOrNull(entry, "_line")},
           {"timestamp", JsonMemberOrNull(entry, "timestamp")}}};
}

// Adds the artifact fields to a normalised event. Sequence 7 gives the id "evt-0007"; the width is
// a minimum, so sequence 12345 gives "evt-12345".
base::Json ArtifactEvent(base::Json event, const base::Json& entry, const EntryFacts& facts,
                         std::int64_t sequence, std::int64_t offsetMs) {
  const base::Json* selector = JsonPath(event, {"target", "selector"});
  // The selector is taken from "target.selector" only when that value is text, and is null
  // otherwise.
  base::Json selectorValue = selector != nullptr && selector->is_string() ? *selector : base::Json(nullptr);
  // The input type is inferred before any field is added to the event.
  std::string inputType = InferInputType(event, entry);
  event["id"] = fmt::format("evt-{:04d}", sequence);
  event["sequence"] = sequence;
  event["offsetMs"] = offsetMs;
  event["selector"] = std::move(selectorValue);
  event["eventKind"] = event["kind"];
  // A normalised "inputType" is kept as it is; the inferred one is that same value when present.
  if (!event.contains("inputType"))
    event["inputType"] = inputType.empty() ? base::Json(nullptr) : base::Json(inputType);
  event["postActionVerificationStatus"] = facts.verification;
  event["visualCheckpointIds"] = facts.checkpointIds;
  event["source"] = facts.source;
  return event;
}

}  // namespace

// A non-empty "replayHint.events" array is used as it stands. An empty or missing one falls back
// to a hint rebuilt with empty arguments, the action (or "unknown") and a result holding only
// "tabUrl" when present. A failed rebuild, or one without an events array, gives no events.
std::vector<base::Json> resolveReplaySourceEvents(const base::Json& entry) {
  if (const base::Json* events = JsonPath(entry, {"replayHint", "events"});
      events != nullptr && events->is_array() && !events->empty()) {
    return events->get<std::vector<base::Json>>();
  }
  base::Json result = base::Json::object();
  if (const base::Json* tabUrl = JsonPath(entry, {"tabUrl"}); tabUrl != nullptr) result["tabUrl"] = *tabUrl;
  const std::string tool = SourceAction(entry).get<std::string>();
  auto hint = BuildReplayHint(tool, base::Json::object(), result);
  if (!hint) return {};
  const base::Json* events = JsonPath(*hint, {"events"});
  if (events == nullptr || !events->is_array()) return {};
  return events->get<std::vector<base::Json>>();
}

base::Result<ReplayArtifact> GenerateReplayArtifact(const std::vector<base::Json>& entries,
                                                    const base::Json& options) {
  const ReplayArtifactOptions opts = readReplayArtifactOptions(options);

  // Pointers into `entries`; they stay valid because `kept` is used only within this call.
  std::vector<const base::Json*> kept;
  for (const auto& entry : entries) {
    if (Kept(entry, opts)) kept.push_back(&entry);
  }

  // Stays empty when no kept entry has a parseable timestamp; every entry then starts where the
  // previous one ended.
  std::optional<std::int64_t> baseTime;
  for (const base::Json* entry : kept) {
    if ((baseTime = replayTimestampValue(*entry))) break;
  }

  ReplayArtifact artifact;
  std::vector<base::Json> lockRecords;
  std::int64_t cursor = 0;
  std::int64_t sequence = 1;
  for (const base::Json* entryPtr : kept) {
    const base::Json& entry = *entryPtr;
    if (auto record = ExtractContextLockMetadata(entry)) lockRecords.push_back(std::move(*record));

    // An entry without a usable timestamp starts at the cursor. A timestamped entry starts at its
    // distance from the base time, floored at 0, so entries may overlap. Example: with the base
    // time 1500 ms earlier and two events of 300 ms, the events sit at 1500 and 1800 and the
    // offset ends at 2100. An entry durationMs of 1000 then sets the cursor to max(2500, 2100) =
    // 2500.
    std::int64_t start = cursor;
    if (baseTime) {
      if (auto ts = replayTimestampValue(entry))
        start = std::max<std::int64_t>(0, base::SaturatingSub(*ts, *baseTime));
    }

    const EntryFacts facts = FactsOf(entry);
    std::int64_t offset = start;
    for (const auto& source : resolveReplaySourceEvents(entry)) {
      // A non-object source is skipped without using a sequence number.
      if (!source.is_object()) continue;
      base::Json event = NormalizeReplayEvent(source, opts.stepDurationMs);
      const std::int64_t duration = event.at("durationMs").get<std::int64_t>();
      artifact.events.push_back(ArtifactEvent(std::move(event), entry, facts, sequence, offset));
      offset = base::SaturatingAdd(offset, duration);
      ++sequence;
    }

    // A missing or non-numeric entry duration counts as 0.
    const std::int64_t entryDuration = replayDurationFromValue(JsonPath(entry, {"durationMs"}), 0);
    cursor = std::max(base::SaturatingAdd(start, entryDuration), offset);
  }

  // The signature covers only the kept entries, in their posted order.
  auto signature = replayArtifactSignature(kept);
  if (!signature) return std::unexpected(signature.error());

  artifact.defaults.stepDurationMs = opts.stepDurationMs;
  // totalEntries counts every posted entry and includedEntries the kept ones. The session id is
  // null when there is no filter.
  artifact.generatedFrom = {
      .includeErrors = opts.includeErrors,
      .includedEntries = static_cast<std::int64_t>(kept.size()),
      .sessionId = opts.sessionId.empty() ? std::nullopt : std::optional(opts.sessionId),
      .totalEntries = static_cast<std::int64_t>(entries.size())};
  // Null when no kept entry carried context-lock assertions.
  artifact.metadata.contextLock = BuildContextLockMetadata(lockRecords).value_or(base::Json(nullptr));
  artifact.indexSummary = BuildReplayIndexSummary(kept);
  artifact.signature = std::move(*signature);
  return artifact;
}

Response handleReplayGenerateArtifact(const ReplayGenerateArtifactRequest& request) {
  auto artifact = GenerateReplayArtifact(request.entries, request.options.value);
  if (!artifact) return WriteJSON(422, base::Json{{"error", artifact.error().message()}});
  return WriteJSON(200, *artifact);
}

}  // namespace corvane::bridge
