#pragma once
// The replay player: one self-contained HTML page (style sheet, script and the artifact inside it)
// that plays a replay artifact back in the browser that opens it.
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "bridge/http.hpp"

namespace corvane::bridge {

// Trimmed; blank gives "Corvane Replay Player"; longer than 120 bytes keeps the first 120.
std::string toPlayerTitle(std::string_view title);
// Compact JSON with "<", ">" and "&" escaped, so it can never close the script element it sits in.
base::Result<std::string> toHTMLSafeJSON(const base::Json& value);

// The artifact must be an object holding an "events" list.
base::Result<std::string> GenerateReplayPlayerHTML(const base::Json& artifact, std::string_view title);
base::Result<std::string> GenerateReplayPlayerHTML(const base::Json& artifact, std::string_view title,
                                                   base::SystemTime generatedAt);

struct ReplayPlayerHTMLRequest {
  base::JsonObject artifact;
  std::string title;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("artifact", &ReplayPlayerHTMLRequest::artifact),
                      base::Field("title", &ReplayPlayerHTMLRequest::title)};
  }
};
Response handleReplayPlayerHTML(const ReplayPlayerHTMLRequest& request);

}  // namespace corvane::bridge
