#pragma once
// Context locks: assertions about the page the extension is about to change (tab URL pattern,
// workspace name, page texts). Validation checks a lock as written; assertion checks it against what
// the extension observed in the tab. Both answer with the first failing rule's message.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvane::bridge {

inline constexpr std::size_t kContextLockMaxPageTexts = 20;
inline constexpr std::size_t kContextLockMaxTextBytes = 256;

struct ContextLock {
  std::vector<std::string> AssertPageContains;
  std::string AssertUrlMatches;
  std::string AssertWorkspace;
  bool empty() const {
    return AssertPageContains.empty() && AssertUrlMatches.empty() && AssertWorkspace.empty();
  }
  static constexpr auto jsonFields() {
    return std::tuple{base::OmitEmpty("assertPageContains", &ContextLock::AssertPageContains),
                      base::OmitEmpty("assertUrlMatches", &ContextLock::AssertUrlMatches),
                      base::OmitEmpty("assertWorkspace", &ContextLock::AssertWorkspace)};
  }
};

struct ObservedContext {
  std::string URL;
  std::string TextCorpus;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("url", &ObservedContext::URL),
                      base::Field("textCorpus", &ObservedContext::TextCorpus)};
  }
};

// The three parts of a lock written by a user or agent, unchanged (untrimmed), or the message of the
// first rule it breaks. Absent parts come back empty. The URL pattern is not compiled here.
base::Result<ContextLock> ValidateContextLock(const base::Json& value);

// Nothing when every assertion holds against the observed tab; else the first failure's message.
// Asserts what the lock holds as it is: no limits, no trimming.
base::Status AssertContextLock(const std::vector<std::string>& pageContains, std::string_view urlPattern,
                               std::string_view workspace, std::string_view observedURL,
                               std::string_view observedText);

// ---- "/api/bridge/" endpoints ----

// {"lock": ..., "valid": true} or {"error": ..., "valid": false}.
struct ValidateContextLockAnswer {
  std::string error;
  std::optional<ContextLock> lock;
  bool valid = false;
  static constexpr auto jsonFields() {
    return std::tuple{base::OmitEmpty("error", &ValidateContextLockAnswer::error),
                      base::OmitEmpty("lock", &ValidateContextLockAnswer::lock),
                      base::Field("valid", &ValidateContextLockAnswer::valid)};
  }
};

struct AssertContextLockRequest {
  ContextLock lock;
  ObservedContext context;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("lock", &AssertContextLockRequest::lock),
                      base::Field("context", &AssertContextLockRequest::context)};
  }
};
// {"passed": true} or {"error": ..., "passed": false}.
struct AssertContextLockAnswer {
  std::string error;
  bool passed = false;
  static constexpr auto jsonFields() {
    return std::tuple{base::OmitEmpty("error", &AssertContextLockAnswer::error),
                      base::Field("passed", &AssertContextLockAnswer::passed)};
  }
};

// The body is the lock object itself; null counts as an empty object.
ValidateContextLockAnswer handleValidateContextLock(const base::JsonObject& lock);
AssertContextLockAnswer handleAssertContextLock(const AssertContextLockRequest& request);

}  // namespace corvane::bridge
