/*
 * Checks tool arguments before they are used: each validator returns the accepted value or a
 * failure whose message tells the caller how to correct the input. The string check runs first
 * inside the URL, enum and file path checks, so emptiness and length are reported before any
 * format problem. The handle functions wrap the same checks for HTTP answers, turning a Result
 * into an ok flag, a value and an error message.
 */
#include "bridge/validation.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/text.hpp"
#include "base/url.hpp"
#include "bridge/guards_constants.hpp"

namespace corvane::bridge {
namespace {

// Byte limits given to ValidateStringArg by the URL, enum and file path checks, and by
// handleValidateString when no usable maxLength is given.
constexpr std::int64_t kURLLimit = 2048;
constexpr std::int64_t kEnumLimit = 8192;
constexpr std::int64_t kFilePathLimit = 1024;
constexpr std::int64_t kDefaultStringLimit = 8192;

const RE2& AbsoluteFilePathPattern() {
  // Anchored at the start: a drive letter followed by a slash or backslash, or a leading slash.
  // "C:\tmp\a.txt" and "/tmp/a" match, while "tmp/a" and "C:a" do not.
  static const RE2 re(R"(^([a-zA-Z]:[/\\]|/))");
  return re;
}

template <class List>
std::string JoinViews(const List& values) {
  std::string out;
  for (std::string_view v : values) {
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

// On success it carries the value with an empty error, and on failure only the message.
ValidationAnswer ToAnswer(const base::Result<std::string>& r) {
  if (r) return {true, *r, {}};
  return {false, {}, r.error().message()};
}

}  // namespace

base::Result<std::string> ValidateStringArg(std::string_view text, std::string_view name,
                                            std::int64_t limit) {
  // Text made only of whitespace counts as empty, but the accepted value is the untrimmed
  // original.
  if (base::TrimSpace(text).empty()) {
    return base::Fail(fmt::format("{} is required. Provide a non-empty string value for {}.", name, name));
  }
  // The limit is compared with the byte size of the text.
  if (static_cast<std::int64_t>(text.size()) > limit) {
    return base::Fail(
        fmt::format("{} is too long (max {} characters). Shorten the {} value.", name, limit, name));
  }
  return std::string(text);
}

base::Result<std::string> ValidateURLArg(std::string_view text) {
  auto checked = ValidateStringArg(text, "url", kURLLimit);
  if (!checked) return checked;
  auto invalid = [&] {
    return base::Fail(fmt::format(
        "Invalid URL format: {}. Provide a valid URL starting with http://, https://, about:, or chrome:.",
        text));
  };
  auto parsed = base::ParseURL(text);
  // A parse failure and a missing scheme give the same format message, while a parsed scheme
  // outside the four allowed ones gets its own protocol message.
  if (!parsed || parsed->scheme.empty()) return invalid();
  const std::string& scheme = parsed->scheme;
  if (scheme != "http" && scheme != "https" && scheme != "about" && scheme != "chrome") {
    return base::Fail(fmt::format(
        "Unsupported URL protocol: {}:. Use http://, https://, about:, or chrome: protocols.", scheme));
  }
  return std::string(text);
}

base::Result<double> ValidateFiniteNumberArg(std::string_view name, double value, double minimum,
                                             double maximum) {
  // NaN and the infinities fail the isfinite test, and both bounds are inclusive.
  if (!std::isfinite(value) || value < minimum || value > maximum) {
    return base::Fail(fmt::format("{} must be a finite number between {} and {}.", name,
                                  base::FormatG(minimum), base::FormatG(maximum)));
  }
  return value;
}

base::Result<std::string> ValidateEnumArg(std::string_view text, std::string_view name,
                                          std::span<const std::string_view> allowed) {
  auto checked = ValidateStringArg(text, name, kEnumLimit);
  if (!checked) return checked;
  for (std::string_view v : allowed) {
    // The comparison is exact and case-sensitive; the failure message lists every allowed value in
    // order.
    if (v == text) return checked;
  }
  return base::Fail(fmt::format("{} must be one of: {}.", name, JoinViews(allowed)));
}

base::Result<std::string> ValidateFilePathArg(std::string_view text, std::string_view name) {
  auto checked = ValidateStringArg(text, name, kFilePathLimit);
  if (!checked) return checked;
  if (text.find('\0') != std::string_view::npos)
    return base::Fail(fmt::format("{} contains null bytes.", name));
  // Backslashes become slashes first, so "..\x" is caught just like "../x". The "/.." test also
  // refuses names that merely begin with two dots after a slash, such as "/a/..b".
  std::string slashed = base::ReplaceAll(text, "\\", "/");
  if (slashed == ".." || slashed.find("../") != std::string::npos ||
      slashed.find("/..") != std::string::npos) {
    return base::Fail(fmt::format("{} contains path traversal (..).", name));
  }
  // This runs on the original text; the pattern accepts either separator after a drive letter.
  if (!RE2::PartialMatch(text, AbsoluteFilePathPattern())) {
    return base::Fail(fmt::format("{} must be an absolute file path.", name));
  }
  return checked;
}

base::Result<std::optional<std::vector<std::string>>> ValidateModifiersArg(
    const std::optional<std::vector<std::string>>& modifiers) {
  // An absent list is valid and stays absent; otherwise the first modifier not found in
  // validModifiers is reported.
  if (!modifiers) return std::nullopt;
  for (const auto& m : *modifiers) {
    if (std::find(validModifiers.begin(), validModifiers.end(), m) == validModifiers.end()) {
      return base::Fail(
          fmt::format("Invalid modifier: {}. Valid modifiers are: {}.", m, JoinViews(validModifiers)));
    }
  }
  return modifiers;
}

ValidationAnswer handleValidateString(const ValidateStringRequest& request) {
  // A maxLength of zero or below selects the 8192 default, so 0 gives 8192 and 5 gives 5.
  std::int64_t limit = request.maxLength < 1 ? kDefaultStringLimit : request.maxLength;
  return ToAnswer(ValidateStringArg(request.value, request.name, limit));
}

ValidationAnswer handleValidateURL(const ValidateURLRequest& request) {
  return ToAnswer(ValidateURLArg(request.url));
}

IsMutationToolAnswer handleIsMutationTool(const IsMutationToolRequest& request) {
  return {IsMutationCapableTool(request.name)};
}

}  // namespace corvane::bridge
