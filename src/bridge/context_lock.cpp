/*
 * Checks a context lock as written and tests a stored lock against what the extension saw in the
 * tab, with the two endpoint handlers wrapping those checks. ValidateContextLock checks the lock's
 * shape, the number of page texts and each text's limits, and keeps the texts untrimmed.
 * AssertContextLock needs both an observed URL and observed page text. It then tests the URL
 * pattern, the workspace and each page text in that order, stopping at the first failure. The
 * handlers turn a failed status into the error field of their answer.
 */
#include "bridge/context_lock.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/text.hpp"

namespace corvane::bridge {
namespace {

// A member set to null counts as absent, so {"assertWorkspace": null} adds no assertion and does
// not count toward the at-least-one rule.
const base::Json* Present(const base::Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// The blank and length rules shared by the two single-text assertions and each page text.
base::Status CheckAssertionText(std::string_view text, std::string_view field) {
  // A text of only white space fails like an empty one. The size limit counts bytes, so 100
  // three-byte UTF-8 characters (300 bytes) fail the 256 limit.
  if (base::TrimSpace(text).empty()) {
    return base::Fail(fmt::format("contextLock.{} is required. Provide a non-empty string value.", field));
  }
  if (text.size() > kContextLockMaxTextBytes) {
    return base::Fail(fmt::format("contextLock.{} is too long (max {} characters). Shorten the value.", field,
                                  kContextLockMaxTextBytes));
  }
  return {};
}

base::Result<std::string> ValidateSingleText(const base::Json& object, std::string_view key) {
  const base::Json* v = Present(object, key);
  // An absent or null member becomes an empty string, which AssertContextLock reads as no
  // assertion of that kind.
  if (v == nullptr) return std::string();
  if (!v->is_string()) return base::Fail(fmt::format("contextLock.{} must be a string.", key));
  const auto& text = v->get_ref<const std::string&>();
  if (auto st = CheckAssertionText(text, key); !st) return std::unexpected(st.error());
  return text;
}

// Only the needle is lower-cased here; the caller lowers the page text once, so a lock with 20
// page texts does not lower the page 20 times.
bool ContainsFold(std::string_view lowerHaystack, std::string_view needle) {
  return base::Contains(lowerHaystack, base::ToLower(needle));
}

}  // namespace

base::Result<ContextLock> ValidateContextLock(const base::Json& value) {
  if (!value.is_object()) {
    return base::Fail(
        "contextLock is required for mutation actions on Render pages. Provide an object with at least one "
        "assertion "
        "(assertPageContains, assertUrlMatches, or assertWorkspace).");
  }
  const base::Json* pages = Present(value, "assertPageContains");
  // Checked before any type checks, so an object holding only unknown keys gets this message, not
  // a type error.
  if (pages == nullptr && Present(value, "assertUrlMatches") == nullptr &&
      Present(value, "assertWorkspace") == nullptr) {
    return base::Fail(
        "contextLock must include at least one assertion. Add assertPageContains (array of strings), "
        "assertUrlMatches "
        "(regex string), or assertWorkspace (string).");
  }
  ContextLock lock;
  if (pages != nullptr) {
    if (!pages->is_array()) {
      return base::Fail(
          "contextLock.assertPageContains must be an array. Provide an array of strings to match in the page "
          "content.");
    }
    if (pages->empty()) {
      return base::Fail(
          "contextLock.assertPageContains must not be empty. Add at least one string to match in the page.");
    }
    if (pages->size() > kContextLockMaxPageTexts) {
      return base::Fail(fmt::format(
          "contextLock.assertPageContains supports at most {} entries. Reduce the number of assertions.",
          kContextLockMaxPageTexts));
    }
    // Entries are kept in the given order, and the first non-string or bad entry stops validation.
    for (const auto& element : *pages) {
      if (!element.is_string()) return base::Fail("contextLock.assertPageContains entry must be a string.");
      const auto& text = element.get_ref<const std::string&>();
      if (auto st = CheckAssertionText(text, "assertPageContains entry"); !st)
        return std::unexpected(st.error());
      lock.AssertPageContains.push_back(text);
    }
  }
  // Page texts are checked before the URL pattern and the workspace, which decides which message
  // comes back when several parts are bad.
  auto pattern = ValidateSingleText(value, "assertUrlMatches");
  if (!pattern) return std::unexpected(pattern.error());
  auto workspace = ValidateSingleText(value, "assertWorkspace");
  if (!workspace) return std::unexpected(workspace.error());
  lock.AssertUrlMatches = std::move(*pattern);
  lock.AssertWorkspace = std::move(*workspace);
  return lock;
}

base::Status AssertContextLock(const std::vector<std::string>& pageContains, std::string_view urlPattern,
                               std::string_view workspace, std::string_view observedURL,
                               std::string_view observedText) {
  if (observedURL.empty()) {
    return base::Fail(
        "Context lock guard blocked action: active tab URL is unavailable. Ensure the browser tab is loaded "
        "and "
        "accessible.");
  }
  if (observedText.empty()) {
    return base::Fail(
        "Context lock guard blocked action: page text context is unavailable. Wait for the page to fully "
        "load or "
        "refresh the tab.");
  }
  if (!urlPattern.empty()) {
    RE2::Options options;
    // A bad user pattern is reported through the returned message only, not through RE2's own
    // logging.
    options.set_log_errors(false);
    const RE2 re("(?i)" + std::string(urlPattern), options);
    if (!re.ok()) {
      return base::Fail(
          "contextLock.assertUrlMatches is not a valid regular expression. Provide a valid regex pattern to "
          "match the "
          "URL.");
    }
    if (!RE2::PartialMatch(observedURL, re)) {
      return base::Fail(
          fmt::format("Context lock guard blocked action: URL assertion failed for {}. Update "
                      "contextLock.assertUrlMatches to "
                      "match the current URL or navigate to the expected page.",
                      observedURL));
    }
  }
  const std::string lowerText = base::ToLower(observedText);
  if (!workspace.empty() && !ContainsFold(lowerText, workspace)) {
    return base::Fail(
        fmt::format("Context lock guard blocked action: workspace assertion failed for \"{}\". Ensure the "
                    "page contains the "
                    "expected workspace name or update the assertion.",
                    workspace));
  }
  // Every page text must appear; the check fails on the first text that is missing.
  for (const auto& page : pageContains) {
    if (!ContainsFold(lowerText, page)) {
      return base::Fail(
          fmt::format("Context lock guard blocked action: page assertion failed for \"{}\". Ensure the page "
                      "content includes this "
                      "text or update the assertion.",
                      page));
    }
  }
  return {};
}

ValidateContextLockAnswer handleValidateContextLock(const base::JsonObject& lock) {
  // A null body becomes {}, which fails the at-least-one-assertion rule rather than the
  // must-be-an-object rule.
  const base::Json value = lock.value.is_null() ? base::Json::object() : lock.value;
  auto validated = ValidateContextLock(value);
  if (!validated) return {.error = validated.error().message()};
  return {.lock = std::move(*validated), .valid = true};
}

AssertContextLockAnswer handleAssertContextLock(const AssertContextLockRequest& request) {
  const auto& lock = request.lock;
  // The lock in the request is not validated first, so its texts are asserted as given, with no
  // count or length limits.
  auto st = AssertContextLock(lock.AssertPageContains, lock.AssertUrlMatches, lock.AssertWorkspace,
                              request.context.URL, request.context.TextCorpus);
  if (!st) return {.error = st.error().message()};
  return {.passed = true};
}

}  // namespace corvane::bridge
