#pragma once
// The dispatch endpoints: interaction plans, per-selector expressions and the page-model script
// that the extension fetches before it drives a page.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "bridge/http.hpp"
#include "dispatch/interaction.hpp"

namespace corvane::bridge {

// The page-model script: a function expression of one options argument that describes the page
// (or, with a non-blank options.selector, one element). A constant text.
std::string_view PageModelScript();

struct PageModelScriptAnswer {
  std::string script;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("script", &PageModelScriptAnswer::script)};
  }
};

struct SelectorRequest {
  std::string selector;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("selector", &SelectorRequest::selector)};
  }
};

struct InteractionPlanRequest {
  std::string action;
  std::string selector;
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::string text;
  bool clearFirst = false;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("action", &InteractionPlanRequest::action),
                      base::Field("selector", &InteractionPlanRequest::selector),
                      base::Field("x", &InteractionPlanRequest::x),
                      base::Field("y", &InteractionPlanRequest::y),
                      base::Field("text", &InteractionPlanRequest::text),
                      base::Field("clearFirst", &InteractionPlanRequest::clearFirst)};
  }
};

struct InteractionPlanAnswer {
  std::vector<dispatch::InteractionStep> steps;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("steps", &InteractionPlanAnswer::steps)};
  }
};

struct SelectorTelemetryAnswer {
  std::string expression;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("expression", &SelectorTelemetryAnswer::expression)};
  }
};

// The plan for one request; the error is the answer's "error" text.
base::Result<std::vector<dispatch::InteractionStep>> buildInteractionPlan(const InteractionPlanRequest& req);

PageModelScriptAnswer handlePageModelScript();
Response handleElementExpressions(const Request& r);
Response handleInteractionPlan(const Request& r);
Response handleSelectorTelemetry(const Request& r);

}  // namespace corvane::bridge
