#pragma once
// The replay hint of one finished tool call: which gestures a replay may animate and for how long.
// A hint never carries typed text (only its byte length) nor a URL's query, fragment or user part.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace corvane::bridge {

// 120 ms for nothing typed, else 45 ms per byte within 120..3000.
std::int64_t replayEventDurationMs(std::int64_t byteLength);

// {"events":[...],"version":1} for the six gesture tools, nothing for any other name. args may be
// null (counts as empty); result is the extension's result when it decoded as an object.
std::optional<base::Json> BuildReplayHint(std::string_view toolName, const base::Json& args,
                                          const std::optional<base::Json>& result);

struct ReplayBuildHintRequest {
  std::string action;
  base::JsonObject args;
  base::JsonObject result;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("action", &ReplayBuildHintRequest::action),
                      base::Field("args", &ReplayBuildHintRequest::args),
                      base::Field("result", &ReplayBuildHintRequest::result)};
  }
};
struct ReplayBuildHintAnswer {
  base::Json hint;  // null when the tool has no gestures
  static constexpr auto jsonFields() { return std::tuple{base::Field("hint", &ReplayBuildHintAnswer::hint)}; }
};

ReplayBuildHintAnswer handleReplayBuildHint(const ReplayBuildHintRequest& req);

}  // namespace corvane::bridge
