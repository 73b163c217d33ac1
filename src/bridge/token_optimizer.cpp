/*
 * Builds the session default configuration once, applies the screenshot limit to a session state,
 * and merges two configurations; the endpoint handlers only forward their decoded requests.
 */
#include "bridge/token_optimizer.hpp"

#include <fmt/format.h>

namespace corvane::bridge {

const TokenOptimizerConfig& DefaultTokenOptimizerConfig() {
  // Static local: built on first call, shared afterwards.
  static const TokenOptimizerConfig config = [] {
    TokenOptimizerConfig c;
    c.Enabled = false;
    c.MaxScreenshots = 5;
    c.ScreenshotMobileOnly = false;
    c.AutoResetViewport = true;
    c.MobileViewport.value =
        base::Json::object({{"width", 390}, {"height", 844}, {"deviceScaleFactor", 3}, {"mobile", true}});
    return c;
  }();
  return config;
}

SuppressDecision ShouldSuppressScreenshot(bool userExplicit, const OptimizerState& state) {
  const auto& cfg = state.Config;
  // Example: enabled, limit 5, count 5, not explicit gives suppressed with "screenshot limit
  // reached (5/5)"; count 4 gives the empty default. A limit of 0 suppresses every non-explicit
  // call.
  if (!cfg.Enabled || userExplicit || state.ScreenshotCount < cfg.MaxScreenshots) return {};
  return {true, fmt::format("screenshot limit reached ({}/{})", state.ScreenshotCount, cfg.MaxScreenshots)};
}

TokenOptimizerConfig MergeTokenOptimizerConfig(const TokenOptimizerConfig& b, const TokenOptimizerConfig& o) {
  TokenOptimizerConfig merged = b;
  // An override can switch the flags on but not off; auto-reset needs both sides.
  merged.Enabled = b.Enabled || o.Enabled;
  // Zero means unset here, so an override cannot set the limit to 0.
  if (o.MaxScreenshots != 0) merged.MaxScreenshots = o.MaxScreenshots;
  merged.ScreenshotMobileOnly = b.ScreenshotMobileOnly || o.ScreenshotMobileOnly;
  merged.AutoResetViewport = b.AutoResetViewport && o.AutoResetViewport;
  if (!o.MobileViewport.empty()) merged.MobileViewport = o.MobileViewport;
  return merged;
}

SuppressDecision handleOptimizerShouldSuppress(const OptimizerShouldSuppressRequest& req) {
  return ShouldSuppressScreenshot(req.userExplicit, req.state);
}

TokenOptimizerConfig handleOptimizerMergeConfig(const OptimizerMergeConfigRequest& req) {
  return MergeTokenOptimizerConfig(req.baseConfig, req.overrideConfig);
}

}  // namespace corvane::bridge
