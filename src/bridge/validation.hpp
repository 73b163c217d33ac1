/*
 * Declares the tool-argument validators, each returning base::Result with the accepted value or an
 * error, plus the request and answer structs of the bridge endpoints. Each struct's static
 * jsonFields() tuple pairs a JSON key with the member it fills or is written from, which is how a
 * request body maps onto a struct and an answer struct back onto a reply. The three handle
 * functions each take one decoded request and give back one answer struct.
 */
#pragma once
// Argument validators: each accepts one tool argument unchanged or refuses it with the finished,
// agent-facing message. Also the "/api/bridge/" endpoints that run the same checks for the extension.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvane::bridge {

// The allowed "action" values of corvane_handle_dialog.
inline constexpr std::array<std::string_view, 3> dialogActions = {"accept", "reject", "prompt"};
// Capitalised names in sorted order. A span over this array, or over dialogActions, fits the
// allowed parameter of ValidateEnumArg.
inline constexpr std::array<std::string_view, 4> validModifiers = {"Alt", "Control", "Meta", "Shift"};

// Lengths and limits count bytes of the UTF-8 text.
base::Result<std::string> ValidateStringArg(std::string_view text, std::string_view name, std::int64_t limit);
base::Result<std::string> ValidateURLArg(std::string_view text);
// The name comes first here, unlike in the text validators, and minimum and maximum bound the
// value it accepts.
base::Result<double> ValidateFiniteNumberArg(std::string_view name, double value, double minimum,
                                             double maximum);
base::Result<std::string> ValidateEnumArg(std::string_view text, std::string_view name,
                                          std::span<const std::string_view> allowed);
base::Result<std::string> ValidateFilePathArg(std::string_view text, std::string_view name);
// The optional on both sides lets an absent list be passed in and handed back as nullopt, kept
// apart from an empty list.
base::Result<std::optional<std::vector<std::string>>> ValidateModifiersArg(
    const std::optional<std::vector<std::string>>& modifiers);

// One field of the request fills each ValidateStringArg parameter: value as the text, name as the
// argument name, and maxLength as the byte limit.
struct ValidateStringRequest {
  std::string value;
  std::string name;
  // Stays 0 unless the request sets it.
  std::int64_t maxLength = 0;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("value", &ValidateStringRequest::value),
                      base::Field("name", &ValidateStringRequest::name),
                      base::Field("maxLength", &ValidateStringRequest::maxLength)};
  }
};
struct ValidateURLRequest {
  std::string url;
  static constexpr auto jsonFields() { return std::tuple{base::Field("url", &ValidateURLRequest::url)}; }
};
// {"valid": true, "value": ...} or {"valid": false, "error": ...}.
struct ValidationAnswer {
  bool valid = false;
  std::string value;
  std::string error;
  // value and error are wrapped in OmitEmpty, unlike valid, so an answer does not need to carry
  // both.
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("valid", &ValidationAnswer::valid),
                      base::OmitEmpty("value", &ValidationAnswer::value),
                      base::OmitEmpty("error", &ValidationAnswer::error)};
  }
};
// Asks whether the tool called name is one that mutates; the answer holds just that flag.
struct IsMutationToolRequest {
  std::string name;
  static constexpr auto jsonFields() { return std::tuple{base::Field("name", &IsMutationToolRequest::name)}; }
};
struct IsMutationToolAnswer {
  bool isMutation = false;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("isMutation", &IsMutationToolAnswer::isMutation)};
  }
};

ValidationAnswer handleValidateString(const ValidateStringRequest& request);
ValidationAnswer handleValidateURL(const ValidateURLRequest& request);
IsMutationToolAnswer handleIsMutationTool(const IsMutationToolRequest& request);

}  // namespace corvane::bridge
