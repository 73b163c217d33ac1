/*
 * Turns the extension's dispatch requests into JSON answers. A body is decoded into a request
 * record and checked for a non-empty selector. It is then handed to the dispatch builders, and any
 * failure becomes a 400 whose "error" carries the message. buildInteractionPlan alone maps an
 * action name to steps, and handleInteractionPlan only adds decoding around it.
 */
#include "bridge/dispatch_api.hpp"

#include <map>

namespace corvane::embedded {
extern const std::string_view page_model_js;
}  // namespace corvane::embedded

namespace corvane::bridge {

namespace {

// Every failure in this file answers 400 with a one-field JSON object, {"error": message}.
Response ErrorAnswer(std::string message) {
  return WriteJSON(400, std::map<std::string, std::string>{{"error", std::move(message)}});
}

constexpr std::string_view kSelectorRequired = "selector is required";

// The two selector-only routes answer a body that does not decode like an empty selector.
base::Result<std::string> decodeSelector(const Request& r) {
  auto req = base::Decode<SelectorRequest>(r.body);
  // A body that fails to decode and one whose selector is empty get the same message, so the
  // caller cannot tell them apart.
  if (!req || req->selector.empty()) return base::Fail(std::string(kSelectorRequired));
  return std::move(req->selector);
}

}  // namespace

std::string_view PageModelScript() { return dispatch::ScriptText(embedded::page_model_js); }

base::Result<std::vector<dispatch::InteractionStep>> buildInteractionPlan(const InteractionPlanRequest& req) {
  // A selector of blanks passes; the clear steps do not use it but still require it.
  if (req.selector.empty()) return base::Fail(std::string(kSelectorRequired));
  const auto& a = req.action;
  // Action names match exactly and case-sensitively, and the first match decides.
  if (a == "click") return dispatch::BuildClickPlan(req.selector, req.x, req.y);
  if (a == "doubleClick") return dispatch::BuildDoubleClickPlan(req.selector, req.x, req.y);
  if (a == "clearField") return dispatch::ClearFieldSteps();
  if (a == "writeField")
    return dispatch::BuildWriteFieldPlan(req.selector, req.text, req.x, req.y, req.clearFirst);
  if (a == "keyboardFallback") {
    // keyboardFallback is a single evaluate step whose result comes back under the key
    // "keyboardState".
    dispatch::InteractionStep step;
    step.Type = "evaluate";
    step.Expression = dispatch::KeyboardActivationExpression(req.selector);
    step.ReturnKey = "keyboardState";
    return std::vector<dispatch::InteractionStep>{std::move(step)};
  }
  // Any other name, for example "tap", fails with "unknown action: tap".
  return base::Fail("unknown action: " + a);
}

PageModelScriptAnswer handlePageModelScript() { return {std::string(PageModelScript())}; }

Response handleElementExpressions(const Request& r) {
  auto selector = decodeSelector(r);
  if (!selector) return ErrorAnswer(selector.error().message());
  return WriteJSON(200, dispatch::BuildExpressionSet(*selector));
}

Response handleInteractionPlan(const Request& r) {
  auto req = base::Decode<InteractionPlanRequest>(r.body);
  // A decode failure replaces the decoder's message with a fixed text, while a plan failure passes
  // its own message on.
  if (!req) return ErrorAnswer("invalid request body");
  auto steps = buildInteractionPlan(*req);
  if (!steps) return ErrorAnswer(steps.error().message());
  return WriteJSON(200, InteractionPlanAnswer{std::move(*steps)});
}

Response handleSelectorTelemetry(const Request& r) {
  auto selector = decodeSelector(r);
  if (!selector) return ErrorAnswer(selector.error().message());
  return WriteJSON(200, SelectorTelemetryAnswer{dispatch::SelectorTelemetryExpression(*selector)});
}

}  // namespace corvane::bridge
