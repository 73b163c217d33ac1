/*
 * Builds the in-page row-value resolver. The request fields pass through orDefault into
 * rowValueResolverConfig, which is JSON-encoded and put in place of the __ROW_VALUE_CONFIG__
 * marker in the embedded script text.
 */
#include "bridge/row_value_input.hpp"

#include "dispatch/interaction.hpp"

namespace corvane::embedded {
extern const std::string_view row_value_resolver_js;
}  // namespace corvane::embedded

namespace corvane::bridge {

namespace {

constexpr std::string_view kDefaultRowSelector = R"(tr,[role="row"],.table-row,.grid-row,li,div)";
constexpr std::string_view kDefaultKeySelector = "th,td,label,[data-key],.key,.name";
constexpr std::string_view kDefaultValueSelector =
    R"(input:not([type="hidden"]),textarea,select,[contenteditable="true"])";

// This has the same four JSON names as RowValueResolverRequest, but it holds the values after
// defaults are applied; it is what the script receives.
struct rowValueResolverConfig {
  std::string KeyText;
  std::string RowSelector;
  std::string KeySelector;
  std::string ValueSelector;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("keyText", &rowValueResolverConfig::KeyText),
                      base::Field("rowSelector", &rowValueResolverConfig::RowSelector),
                      base::Field("keySelector", &rowValueResolverConfig::KeySelector),
                      base::Field("valueSelector", &rowValueResolverConfig::ValueSelector)};
  }
};

// Only an empty string falls back to the default. A selector made of spaces is kept as given.
std::string orDefault(std::string_view given, std::string_view fallback) {
  return std::string(given.empty() ? fallback : given);
}

}  // namespace

std::string BuildRowValueInputResolverCode(std::string_view keyText, std::string_view rowSelector,
                                           std::string_view keySelector, std::string_view valueSelector) {
  // keyText gets no default, so an empty one reaches the script empty.
  rowValueResolverConfig cfg{std::string(keyText), orDefault(rowSelector, kDefaultRowSelector),
                             orDefault(keySelector, kDefaultKeySelector),
                             orDefault(valueSelector, kDefaultValueSelector)};
  // The configuration enters the program only as JSON written with HTML escaping, so no text from
  // the request can end a literal or a script element.
  auto json = base::Encode(cfg);
  // If encoding fails, the script gets "{}", which carries none of the four fields.
  return dispatch::FillTemplate(dispatch::ScriptText(embedded::row_value_resolver_js), "__ROW_VALUE_CONFIG__",
                                json ? *json : std::string("{}"));
}

RowValueResolverAnswer handleBuildRowValueResolver(const RowValueResolverRequest& req) {
  return {BuildRowValueInputResolverCode(req.keyText, req.rowSelector, req.keySelector, req.valueSelector)};
}

}  // namespace corvane::bridge
