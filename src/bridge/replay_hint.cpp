/*
 * Builds the replay hint for one finished gesture tool call. The tool name picks fixed gestures
 * and durations, the arguments add the selector, key, modifiers, URL and typed-text length, and
 * the result may add a tab URL or an input type. Each raw event then passes through
 * NormalizeReplayEvent, which gives it the shared canonical shape. handleReplayBuildHint passes
 * the result on only when it decoded as an object.
 */
#include "bridge/replay_hint.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "bridge/replay_shared.hpp"

namespace corvane::bridge {
namespace {

constexpr std::int64_t kHintFallbackMs = 300;

std::string textOrEmpty(const base::Json& object, std::string_view key) {
  const std::string* s = replayText(object, key);
  return s != nullptr ? *s : std::string();
}

bool isNonEmptyText(const base::Json* v) {
  return v != nullptr && v->is_string() && !v->get_ref<const std::string&>().empty();
}

// Leaves target out when it is null, which is how navigate and key events, given nullptr, carry no
// target.
base::Json gesture(std::string_view kind, std::int64_t durationMs, const base::Json& target) {
  base::Json e{{"kind", kind}, {"durationMs", durationMs}};
  if (!target.is_null()) e["target"] = target;
  return e;
}

}  // namespace

std::int64_t replayEventDurationMs(std::int64_t byteLength) {
  // Covers zero and negative lengths; otherwise 1 byte gives 45 ms, raised to 120, and 100 bytes
  // give 4500 ms, lowered to 3000.
  if (byteLength <= 0) return 120;
  // Clamp before multiplying so that a huge length cannot overflow.
  return std::clamp<std::int64_t>(std::min<std::int64_t>(byteLength, 3000) * 45, 120, 3000);
}

std::optional<base::Json> BuildReplayHint(std::string_view toolName, const base::Json& args,
                                          const std::optional<base::Json>& result) {
  base::Json target;  // null: no target
  // A blank selector trims to empty and leaves target null, so the gestures then carry no target.
  if (std::string selector = ToSafeSelector(textOrEmpty(args, "selector")); !selector.empty())
    target = base::Json{{"selector", std::move(selector)}};
  const base::Json noResult;
  const base::Json& res = result ? *result : noResult;

  std::vector<base::Json> events;
  if (toolName == "corvane_click") {
    events.push_back(gesture("move", 180, target));
    events.push_back(gesture("click", 120, target));
    events.back()["clicks"] = 1;
  } else if (toolName == "corvane_double_click") {
    events.push_back(gesture("move", 180, target));
    events.push_back(gesture("click", 160, target));
    events.back()["clicks"] = 2;
  } else if (toolName == "corvane_hover") {
    events.push_back(gesture("move", 300, target));
  } else if (toolName == "corvane_navigate") {
    std::string path = ToSafeUrlPath(textOrEmpty(args, "url"));
    // The args URL wins; the result's tabUrl is tried only when the args give no scheme and host.
    // An empty path is dropped later by NormalizeReplayEvent.
    if (path.empty() && result) path = ToSafeUrlPath(textOrEmpty(res, "tabUrl"));
    events.push_back(gesture("navigate", 300, nullptr));
    events.back()["path"] = std::move(path);
  } else if (toolName == "corvane_press_key") {
    base::Json e = gesture("key", 90, nullptr);
    // The key and modifiers are copied raw here; NormalizeReplayEvent later trims the key and caps
    // it at 32 bytes, and keeps only text modifiers, each cut to 16 bytes.
    if (const base::Json* key = replayMember(args, "key"); isNonEmptyText(key)) e["key"] = *key;
    if (const base::Json* mods = replayMember(args, "modifiers"); mods != nullptr && mods->is_array())
      e["modifiers"] = *mods;
    events.push_back(std::move(e));
  } else if (toolName == "corvane_type_text") {
    const base::Json* text = replayMember(args, "text");
    // n is the text's byte length, not its character count; the text itself never enters the
    // event.
    std::int64_t n = text != nullptr && text->is_string()
                         ? static_cast<std::int64_t>(text->get_ref<const std::string&>().size())
                         : 0;
    // The result's input type wins when it is a non-empty text, even one of blanks only.
    std::string inputType;
    const base::Json* fromResult = result ? replayMember(res, "inputType") : nullptr;
    if (isNonEmptyText(fromResult)) inputType = fromResult->get<std::string>();
    else inputType = textOrEmpty(args, "inputType");
    events.push_back(gesture("focus", 100, target));
    base::Json type = gesture("type", replayEventDurationMs(n), target);
    type["text"] = base::Json{{"mode", "masked"}, {"length", n}};
    if (!inputType.empty()) type["inputType"] = std::move(inputType);
    events.push_back(std::move(type));
  } else {
    return std::nullopt;
  }

  base::Json list = base::Json::array();
  for (const auto& e : events) list.push_back(NormalizeReplayEvent(e, kHintFallbackMs));
  return base::Json{{"version", 1}, {"events", std::move(list)}};
}

ReplayBuildHintAnswer handleReplayBuildHint(const ReplayBuildHintRequest& req) {
  std::optional<base::Json> result;
  if (req.result.value.is_object()) result = req.result.value;
  auto hint = BuildReplayHint(req.action, req.args.value, result);
  return {hint ? std::move(*hint) : base::Json(nullptr)};
}

}  // namespace corvane::bridge
