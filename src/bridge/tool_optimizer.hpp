#pragma once
// Per-session screenshot optimizer on the tool-call road: counters of the calls the extension
// answered, the suppression check before a screenshot, and the metrics tool's local answer.
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/json.hpp"
#include "base/string_map.hpp"
#include "base/time.hpp"
#include "bridge/token_optimizer.hpp"

namespace corvane::bridge {

class SessionOptimizer {
 public:
  SessionOptimizer();  // zero counters, a copy of the default configuration

  // Counts one call the extension answered (any tool; three names have counters of their own).
  void TrackToolCall(std::string_view toolName);
  // Applies the rule to this session's configuration and screenshot count; counts a refusal.
  SuppressDecision MaybeSuppressScreenshot(bool userExplicit);
  // {"evaluateCount","screenshotCount","snapshotCount","suppressedCount","tokensSaved","totalCalls"}
  base::Json GetSummary() const;
  // The same object, written.
  void WriteSummary(base::JsonWriter& w) const;

  // Tests only: a session's configuration never changes on the core's own road.
  void setConfigForTest(TokenOptimizerConfig c) {
    std::lock_guard lock(mu_);
    config_ = std::move(c);
  }

 private:
  mutable std::mutex mu_;
  std::int64_t screenshotCount_ = 0;
  std::int64_t snapshotCount_ = 0;
  std::int64_t evaluateCount_ = 0;
  std::int64_t totalCalls_ = 0;
  base::SystemTime lastScreenshot_{};
  std::int64_t suppressedCount_ = 0;
  std::int64_t tokensSaved_ = 0;
  TokenOptimizerConfig config_;
};

inline constexpr std::int64_t kTokensSavedPerSuppressedScreenshot = 80;

class SessionOptimizerRegistry {
 public:
  // The session's optimizer, created on first use; it lives until the session is released.
  SessionOptimizer& Get(const std::string& sessionID);
  // Drops the session's optimizer with its counters. Only once nothing can use it any more: the reference
  // that Get handed out is left dangling.
  void Release(const std::string& sessionID);
  std::size_t sizeForTest() const;

 private:
  mutable std::shared_mutex mu_;
  base::StringMap<std::unique_ptr<SessionOptimizer>> optimizers_;
};

std::unique_ptr<SessionOptimizerRegistry> NewSessionOptimizerRegistry();

// The local answer of the optimizer-metrics tool: {"metrics": ..., "success": true}. An empty
// session id reports a fixed message and creates no entry.
base::Json optimizerMetricsResult(SessionOptimizerRegistry* registry, const std::string& sessionID);

}  // namespace corvane::bridge
