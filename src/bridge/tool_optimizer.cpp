/*
 * Counts each session's tool calls and screenshot suppressions in a SessionOptimizer guarded by
 * its own mutex, and maps session ids to optimizers in a registry guarded by a shared mutex.
 * optimizerMetricsResult is the metrics tool's local answer: it fetches (creating on first use)
 * the session's optimizer and writes its six counters straight into JSON text.
 */
#include "bridge/tool_optimizer.hpp"

namespace corvane::bridge {

SessionOptimizer::SessionOptimizer() : config_(DefaultTokenOptimizerConfig()) {}

// Every call counts in totalCalls_; only the three named tools have a counter of their own, and a
// screenshot also stamps the time.
void SessionOptimizer::TrackToolCall(std::string_view toolName) {
  std::lock_guard lock(mu_);
  ++totalCalls_;
  if (toolName == "corvane_evaluate") {
    ++evaluateCount_;
  } else if (toolName == "corvane_snapshot") {
    ++snapshotCount_;
  } else if (toolName == "corvane_screenshot") {
    ++screenshotCount_;
    lastScreenshot_ = base::Now();
  }
}

// The decision is made from the config and the screenshot count alone; each suppression adds the
// fixed per-screenshot token estimate to tokensSaved_.
SuppressDecision SessionOptimizer::MaybeSuppressScreenshot(bool userExplicit) {
  std::lock_guard lock(mu_);
  OptimizerState state;
  state.Config = config_;
  state.ScreenshotCount = screenshotCount_;
  auto decision = ShouldSuppressScreenshot(userExplicit, state);
  if (decision.suppressed) {
    ++suppressedCount_;
    tokensSaved_ += kTokensSavedPerSuppressedScreenshot;
  }
  return decision;
}

base::Json SessionOptimizer::GetSummary() const {
  std::lock_guard lock(mu_);
  return base::Json::object({{"screenshotCount", screenshotCount_},
                             {"snapshotCount", snapshotCount_},
                             {"evaluateCount", evaluateCount_},
                             {"totalCalls", totalCalls_},
                             {"suppressedCount", suppressedCount_},
                             {"tokensSaved", tokensSaved_}});
}

void SessionOptimizer::WriteSummary(base::JsonWriter& w) const {
  std::lock_guard lock(mu_);
  // The order a Json object writes its keys in.
  w.beginObject();
  w.key("evaluateCount");
  w.integer(evaluateCount_);
  w.key("screenshotCount");
  w.integer(screenshotCount_);
  w.key("snapshotCount");
  w.integer(snapshotCount_);
  w.key("suppressedCount");
  w.integer(suppressedCount_);
  w.key("tokensSaved");
  w.integer(tokensSaved_);
  w.key("totalCalls");
  w.integer(totalCalls_);
  w.endObject();
}

// The returned reference points at an optimizer the registry owns; it stays valid until Release
// erases that session.
SessionOptimizer& SessionOptimizerRegistry::Get(const std::string& sessionID) {
  {
    std::shared_lock lock(mu_);
    if (auto it = optimizers_.find(sessionID); it != optimizers_.end()) return *it->second;
  }
  // Second look under the write lock, so two first calls of one session share one optimizer.
  std::unique_lock lock(mu_);
  auto& slot = optimizers_[sessionID];
  if (!slot) slot = std::make_unique<SessionOptimizer>();
  return *slot;
}

// An unknown session id is a no-op.
void SessionOptimizerRegistry::Release(const std::string& sessionID) {
  std::unique_lock lock(mu_);
  if (auto it = optimizers_.find(sessionID); it != optimizers_.end()) optimizers_.erase(it);
}

std::size_t SessionOptimizerRegistry::sizeForTest() const {
  std::shared_lock lock(mu_);
  return optimizers_.size();
}

std::unique_ptr<SessionOptimizerRegistry> NewSessionOptimizerRegistry() {
  return std::make_unique<SessionOptimizerRegistry>();
}

// Without a session id or a registry, a fixed message object stands in for counters. With both,
// the answer is {"metrics":{...six counters...},"success":true} as raw text, or JSON null if the
// writer yields no text.
base::Json optimizerMetricsResult(SessionOptimizerRegistry* registry, const std::string& sessionID) {
  if (!sessionID.empty() && registry != nullptr) {
    // Written at once rather than built as a document: this answer is asked for on every call of the tool.
    base::JsonWriter w;
    w.beginObject();
    w.key("metrics");
    registry->Get(sessionID).WriteSummary(w);
    w.key("success");
    w.boolean(true);
    w.endObject();
    auto text = w.take();
    return text ? base::RawValue(std::move(*text)) : base::Json(nullptr);
  }
  base::Json metrics = base::Json::object(
      {{"message", "Per-session optimizer metrics available when session tracking is wired."}});
  return base::Json::object({{"success", true}, {"metrics", std::move(metrics)}});
}

}  // namespace corvane::bridge
