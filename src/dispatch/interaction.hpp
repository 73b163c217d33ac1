#pragma once
// Interaction plans and in-page expressions that the extension runs: ordered DevTools and evaluate
// steps for click, double click, clear and write, and the six per-selector expressions. Pure
// functions; the page code itself lives in the .js files beside this header.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.hpp"

namespace corvane::dispatch {

// One step of a plan: "evaluate" an expression in the page, or send a "cdp" method with params.
struct InteractionStep {
  std::string Type;
  std::string Method;
  std::map<std::string, base::Json> Params;
  std::string Expression;
  std::string ReturnKey;
  // Conditional steps belong to the format; no plan built here sets them.
  std::string Condition;
  std::vector<InteractionStep> IfTrue;

  static constexpr auto jsonFields() {
    return std::tuple{base::Field("type", &InteractionStep::Type),
                      base::OmitEmpty("method", &InteractionStep::Method),
                      base::OmitEmpty("params", &InteractionStep::Params),
                      base::OmitEmpty("expression", &InteractionStep::Expression),
                      base::OmitEmpty("returnKey", &InteractionStep::ReturnKey),
                      base::OmitEmpty("condition", &InteractionStep::Condition),
                      base::OmitEmpty("ifTrue", &InteractionStep::IfTrue)};
  }
};

struct InteractionExpressionSet {
  std::string Coordinates;
  std::string ActivationState;
  std::string Focus;
  std::string KeyboardActivation;
  std::string BlurReadback;
  std::string SelectorTelemetry;

  static constexpr auto jsonFields() {
    return std::tuple{base::Field("coordinates", &InteractionExpressionSet::Coordinates),
                      base::Field("activationState", &InteractionExpressionSet::ActivationState),
                      base::Field("focus", &InteractionExpressionSet::Focus),
                      base::Field("keyboardActivation", &InteractionExpressionSet::KeyboardActivation),
                      base::Field("blurReadback", &InteractionExpressionSet::BlurReadback),
                      base::Field("selectorTelemetry", &InteractionExpressionSet::SelectorTelemetry)};
  }
};

// Each expression is a fixed text with the selector in one place, as a JSON string literal.
std::string CoordinateExpression(std::string_view selector);
std::string ActivationStateExpression(std::string_view selector);
std::string FocusExpression(std::string_view selector);
std::string KeyboardActivationExpression(std::string_view selector);
std::string BlurReadbackExpression(std::string_view selector);
std::string SelectorTelemetryExpression(std::string_view selector);
InteractionExpressionSet BuildExpressionSet(std::string_view selector);

std::vector<InteractionStep> BuildClickPlan(std::string_view selector, std::int64_t x, std::int64_t y);
std::vector<InteractionStep> BuildDoubleClickPlan(std::string_view selector, std::int64_t x, std::int64_t y);
std::vector<InteractionStep> ClearFieldSteps();
std::vector<InteractionStep> BuildWriteFieldPlan(std::string_view selector, std::string_view text,
                                                 std::int64_t x, std::int64_t y, bool clearFirst);

// ---- Page code helpers, shared with the bridge's page scripts ----

// A text as a JSON string literal safe inside page code and inside an HTML script element: quotes
// and backslashes escaped, "<", ">", "&", U+2028 and U+2029 as \u escapes, bad UTF-8 as U+FFFD.
std::string JsonLiteral(std::string_view text);

// Puts literal in the one place of a script template marked by placeholder. A template without
// exactly one such place is a build mistake and yields an expression that throws.
std::string FillTemplate(std::string_view script, std::string_view placeholder, std::string_view literal);

// An embedded script file without its closing line feed.
std::string_view ScriptText(std::string_view embedded);

}  // namespace corvane::dispatch
