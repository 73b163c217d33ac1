/*
 * Declares the configuration, per-session counter and state records with their JSON field maps,
 * plus the suppression and merge functions and the request shapes their endpoints decode.
 */
#pragma once
// The screenshot optimizer's settings, its suppression rule and the configuration merge, with the two
// stateless "/api/optimizer/" endpoints through which the extension applies the same rule.
#include <cstdint>
#include <string>

#include "base/json.hpp"

namespace corvane::bridge {

// Decoded records start from zero values; the session default is DefaultTokenOptimizerConfig().
struct TokenOptimizerConfig {
  bool Enabled = false;
  // In a merge override, 0 leaves the base limit in place; in a state's Config, the suppression
  // rule compares the count against it with <.
  std::int64_t MaxScreenshots = 0;
  bool ScreenshotMobileOnly = false;
  // Merging ANDs this flag, so a zero-valued override turns auto-reset off.
  bool AutoResetViewport = false;
  base::JsonObject MobileViewport;  // null when absent

  static constexpr auto jsonFields() {
    return std::tuple{base::Field("enabled", &TokenOptimizerConfig::Enabled),
                      base::Field("maxScreenshots", &TokenOptimizerConfig::MaxScreenshots),
                      base::Field("screenshotMobileOnly", &TokenOptimizerConfig::ScreenshotMobileOnly),
                      base::Field("autoResetViewport", &TokenOptimizerConfig::AutoResetViewport),
                      base::Field("mobileViewport", &TokenOptimizerConfig::MobileViewport)};
  }
};

// The configuration every new session receives (built once).
const TokenOptimizerConfig& DefaultTokenOptimizerConfig();

// Per-session counters carried inside OptimizerState; the suppression rule does not read them.
struct SessionMetrics {
  std::int64_t SnippetsExtracted = 0;
  std::int64_t SnapshotsCalled = 0;
  std::int64_t ScreenshotsCalled = 0;
  std::int64_t TokensSaved = 0;

  static constexpr auto jsonFields() {
    return std::tuple{base::Field("snippetsExtracted", &SessionMetrics::SnippetsExtracted),
                      base::Field("snapshotsCalled", &SessionMetrics::SnapshotsCalled),
                      base::Field("screenshotsCalled", &SessionMetrics::ScreenshotsCalled),
                      base::Field("tokensSaved", &SessionMetrics::TokensSaved)};
  }
};

// A session's optimizer state; ShouldSuppressScreenshot reads only Config and ScreenshotCount.
struct OptimizerState {
  TokenOptimizerConfig Config;
  // Screenshots counted so far; suppression starts once this reaches Config.MaxScreenshots.
  std::int64_t ScreenshotCount = 0;
  SessionMetrics Metrics;
  std::string ViewportState;

  static constexpr auto jsonFields() {
    return std::tuple{base::Field("config", &OptimizerState::Config),
                      base::Field("screenshotCount", &OptimizerState::ScreenshotCount),
                      base::Field("sessionMetrics", &OptimizerState::Metrics),
                      base::Field("viewportState", &OptimizerState::ViewportState)};
  }
};

struct SuppressDecision {
  bool suppressed = false;
  std::string reason;  // empty when not suppressed

  // Written as a map: keys in ascending order.
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("reason", &SuppressDecision::reason),
                      base::Field("suppressed", &SuppressDecision::suppressed)};
  }
};

// A userExplicit call is never suppressed, whatever the count.
SuppressDecision ShouldSuppressScreenshot(bool userExplicit, const OptimizerState& state);
// Enabled and mobile-only are ORed, auto-reset is ANDed; a nonzero limit and a non-empty viewport
// from the override replace the base's.
TokenOptimizerConfig MergeTokenOptimizerConfig(const TokenOptimizerConfig& baseConfig,
                                               const TokenOptimizerConfig& overrideConfig);

// ---- Endpoints (plain-encoder contract) ----

struct OptimizerShouldSuppressRequest {
  OptimizerState state;
  // Absent in the request, it stays false, so the limit applies.
  bool userExplicit = false;

  static constexpr auto jsonFields() {
    return std::tuple{base::Field("state", &OptimizerShouldSuppressRequest::state),
                      base::Field("userExplicit", &OptimizerShouldSuppressRequest::userExplicit)};
  }
};

struct OptimizerMergeConfigRequest {
  TokenOptimizerConfig baseConfig;
  TokenOptimizerConfig overrideConfig;

  static constexpr auto jsonFields() {
    // The JSON keys are "base" and "override", not the member names.
    return std::tuple{base::Field("base", &OptimizerMergeConfigRequest::baseConfig),
                      base::Field("override", &OptimizerMergeConfigRequest::overrideConfig)};
  }
};

// Both handlers hold no state: each answer comes only from its request.
SuppressDecision handleOptimizerShouldSuppress(const OptimizerShouldSuppressRequest& req);
TokenOptimizerConfig handleOptimizerMergeConfig(const OptimizerMergeConfigRequest& req);

}  // namespace corvane::bridge
