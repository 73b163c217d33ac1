/*
 * Shared replay rules, all pure functions over JSON values. They cover member lookup that accepts
 * non-objects, the finite-number rule, trimmed byte caps, the duration and timestamp rules, and
 * inference of verification status, checkpoint ids and input type from a journal entry.
 * NormalizeReplayEvent combines them into the canonical event and reduces typed text to a masked
 * length. The endpoint functions at the end pass request fields straight to these routines.
 */
#include "bridge/replay_shared.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/text.hpp"
#include "base/time.hpp"
#include "base/url.hpp"

namespace corvane::bridge {
namespace {

constexpr std::size_t kSelectorCap = 256;
constexpr std::size_t kVerificationCap = 64;
constexpr std::size_t kKeyCap = 32;
constexpr std::size_t kInputTypeCap = 32;
constexpr std::size_t kModifierCap = 16;
constexpr std::int64_t kPreviewCap = 32;
// 2^63 as an exact double: the first rounded value that is too large for int64.
constexpr double kTwo63 = 9223372036854775808.0;

// Nearest integer, halves away from zero, saturated to the int64 range (large counts stay large).
std::int64_t roundSaturated(double v) {
  // Callers pass finite values from FiniteFloat. For example, 2.5 gives 3, -2.5 gives -3, and 1e30
  // gives the int64 maximum.
  double r = std::round(v);
  if (r >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (r < -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// Trimmed and cut, or empty when the value is no text or only white space.
std::string trimmedCut(const base::Json& object, std::string_view key, std::size_t cap) {
  const std::string* s = replayText(object, key);
  if (s == nullptr) return {};
  return std::string(base::CutBytes(base::TrimSpace(*s), cap));
}

// "checkpoints" when it is a list (even empty), else "visualCheckpoints" when it is one.
const base::Json* checkpointList(const base::Json& entry) {
  for (std::string_view key : {"checkpoints", "visualCheckpoints"}) {
    const base::Json* v = replayMember(entry, key);
    if (v != nullptr && v->is_array()) return v;
  }
  return nullptr;
}

}  // namespace

const base::Json* replayMember(const base::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* replayText(const base::Json& object, std::string_view key) {
  const base::Json* v = replayMember(object, key);
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

std::optional<double> FiniteFloat(const base::Json& value) {
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<double>();
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (std::isfinite(d)) return d;
    return std::nullopt;
  }
  // A raw number text is parsed again and put through the same rule; a raw text that does not
  // parse as a number yields nothing.
  if (base::IsRaw(value)) {
    auto parsed = base::ParseJSON(base::RawText(value));
    if (parsed && parsed->is_number()) return FiniteFloat(*parsed);
  }
  return std::nullopt;
}

std::optional<double> extractFiniteFloat(const base::Json& object, std::string_view key) {
  const base::Json* v = replayMember(object, key);
  return v == nullptr ? std::nullopt : FiniteFloat(*v);
}

std::string ToSafeSelector(std::string_view value) {
  return std::string(base::CutBytes(base::TrimSpace(value), kSelectorCap));
}

std::string ToSafeUrlPath(std::string_view value) {
  auto url = base::ParseURL(base::TrimSpace(value));
  if (!url || url->scheme.empty() || url->host.empty()) return {};
  return url->scheme + "://" + url->host + url->path;
}

std::string ToSafeVerificationStatus(std::string_view value) {
  return std::string(base::CutBytes(base::TrimSpace(value), kVerificationCap));
}

std::int64_t ToDurationMs(bool found, std::int64_t fallback, double number) {
  // The negated test sends zero and negative numbers to the fallback. A positive number that
  // rounds below 1, such as 0.3, gives 1, as does one of 2^63 or more; 2.5 gives 3.
  if (!found || !(number > 0)) return fallback;
  double r = std::round(number);
  if (r < 1 || r >= kTwo63) return 1;
  return static_cast<std::int64_t>(r);
}

std::optional<std::int64_t> ToTimestampMs(std::string_view text) {
  auto parsed = base::ParseRFC3339(text);
  if (!parsed) return std::nullopt;
  // A four-digit year keeps this in range; nanos are never negative, so the cut goes to the earlier ms.
  return parsed->unixSeconds * 1000 + parsed->nanos / 1000000;
}

std::string InferVerificationStatus(const base::Json& entry) {
  if (const base::Json* pav = replayMember(entry, "postActionVerification");
      pav != nullptr && pav->is_object()) {
    // A blank or missing status falls through to the checkpoint scan instead of returning empty.
    if (const std::string* status = replayText(*pav, "status")) {
      std::string safe = ToSafeVerificationStatus(*status);
      if (!safe.empty()) return safe;
    }
  }
  if (const base::Json* list = checkpointList(entry)) {
    for (const auto& cp : *list) {
      const std::string* phase = replayText(cp, "phase");
      // The prefix test is case-sensitive and untrimmed. The first matching checkpoint settles the
      // result, and non-object checkpoints have no phase.
      if (phase != nullptr && base::HasPrefix(*phase, "after_")) return "captured";
    }
  }
  return {};
}

std::vector<std::string> ExtractCheckpointIds(const base::Json& entry) {
  std::vector<std::string> ids;
  auto add = [&ids](std::string id) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
  };
  if (std::string shot = trimmedCut(entry, "screenshotId", std::string::npos); !shot.empty())
    add(std::move(shot));
  if (const base::Json* list = checkpointList(entry)) {
    for (const auto& cp : *list) {
      // Non-object elements are skipped; an id falls back to stepId only when id is missing or
      // blank.
      if (!cp.is_object()) continue;
      std::string id = trimmedCut(cp, "id", std::string::npos);
      if (id.empty()) id = trimmedCut(cp, "stepId", std::string::npos);
      if (!id.empty()) add(std::move(id));
    }
  }
  return ids;
}

std::string InferInputType(const base::Json& event, const base::Json& entry) {
  // The entry's replay hint is read only when the event's own input type is missing or blank, and
  // the hint's value may itself be blank.
  if (std::string own = trimmedCut(event, "inputType", kInputTypeCap); !own.empty()) return own;
  if (const base::Json* hint = replayMember(entry, "replayHint"); hint != nullptr && hint->is_object())
    return trimmedCut(*hint, "inputType", kInputTypeCap);
  return {};
}

base::Json NormalizeReplayEvent(const base::Json& event, std::int64_t fallbackDurationMs) {
  base::Json out = base::Json::object();
  const std::string* kind = replayText(event, "kind");
  // Any text kind is kept as it is, untrimmed and uncapped; a missing or non-text kind becomes
  // "wait".
  out["kind"] = kind != nullptr ? *kind : std::string("wait");

  auto duration = extractFiniteFloat(event, "durationMs");
  // Together with kind, durationMs is written for every event; a missing or non-number duration
  // takes the fallback.
  out["durationMs"] = ToDurationMs(duration.has_value(), fallbackDurationMs, duration.value_or(0));

  if (const base::Json* target = replayMember(event, "target"); target != nullptr && target->is_object()) {
    if (const std::string* selector = replayText(*target, "selector")) {
      std::string safe = ToSafeSelector(*selector);
      if (!safe.empty()) out["target"] = base::Json{{"selector", std::move(safe)}};
    }
  }

  // Only the length of typed text survives, as a masked preview.
  if (const base::Json* text = replayMember(event, "text"); text != nullptr && text->is_object()) {
    auto n = extractFiniteFloat(*text, "length");
    // The length is rounded and never negative: 4.6 gives 5, -3 gives 0, and a non-number gives 0.
    // The preview is min(length, 32) asterisks, so a length of 100 gives 32.
    std::int64_t length = n ? std::max<std::int64_t>(0, roundSaturated(*n)) : 0;
    out["text"] =
        base::Json{{"mode", "masked"},
                   {"length", length},
                   {"preview", std::string(static_cast<std::size_t>(std::min(length, kPreviewCap)), '*')}};
  }

  if (auto clicks = extractFiniteFloat(event, "clicks"))
    out["clicks"] = std::max<std::int64_t>(1, roundSaturated(*clicks));

  if (std::string key = trimmedCut(event, "key", kKeyCap); !key.empty()) out["key"] = std::move(key);

  if (const base::Json* mods = replayMember(event, "modifiers"); mods != nullptr && mods->is_array()) {
    base::Json list = base::Json::array();
    // Non-text modifiers are dropped and the rest cut to 16 bytes without trimming; an empty list
    // is still written.
    for (const auto& m : *mods)
      if (m.is_string())
        list.push_back(std::string(base::CutBytes(m.get_ref<const std::string&>(), kModifierCap)));
    out["modifiers"] = std::move(list);
  }

  // The path is copied unchanged, with no trim or cap; only an empty path is dropped.
  if (const std::string* path = replayText(event, "path"); path != nullptr && !path->empty())
    out["path"] = *path;

  if (std::string inputType = trimmedCut(event, "inputType", kInputTypeCap); !inputType.empty())
    out["inputType"] = std::move(inputType);
  return out;
}

// ---- Endpoints ----

base::Json handleReplayNormalizeEvent(const ReplayNormalizeEventRequest& req) {
  std::int64_t fallback = req.fallbackDurationMs.value_or(0);
  // A missing, zero or negative fallback becomes 300.
  if (fallback < 1) fallback = 300;
  return NormalizeReplayEvent(req.event.value, fallback);
}

ReplayValueAnswer handleReplaySafeSelector(const ReplayValueRequest& req) {
  return {ToSafeSelector(req.value)};
}

ReplayValueAnswer handleReplaySafeUrlPath(const ReplayValueRequest& req) {
  return {ToSafeUrlPath(req.value)};
}

ReplayVerificationAnswer handleReplayInferVerification(const ReplayEntryRequest& req) {
  return {InferVerificationStatus(req.entry.value)};
}

ReplayCheckpointIdsAnswer handleReplayCheckpointIds(const ReplayEntryRequest& req) {
  return {ExtractCheckpointIds(req.entry.value)};
}

ReplayInputTypeAnswer handleReplayInferInputType(const ReplayInferInputTypeRequest& req) {
  return {InferInputType(req.event.value, req.entry.value)};
}

}  // namespace corvane::bridge
