#pragma once
// Server mode: the settings and the host descriptor wrapped around one server run.
#include <string>

#include "base/error.hpp"
#include "base/logger.hpp"
#include "base/stop.hpp"
#include "config/config.hpp"

namespace corvane::app {

struct Descriptor {
  std::string Channel;
  std::string Mode;
};

inline constexpr std::string_view kLocalChannel = "com.corvane.core";

// The host of a local install, the only host there is (no interface until a second one exists).
struct LocalHost {
  std::string runtimeMode;
  app::Descriptor Descriptor() const { return app::Descriptor{std::string(kLocalChannel), runtimeMode}; }
};

class App {
 public:
  App(base::Logger& logger, config::CoreSettings settings, LocalHost host)
      : logger_(logger), settings_(std::move(settings)), host_(std::move(host)) {}

  // Loads the secret, builds the server, logs the start-up line and serves until the stop context
  // ends (no error) or a listener fails.
  base::Status Run(base::StopContext& stop);

 private:
  base::Logger& logger_;
  config::CoreSettings settings_;
  LocalHost host_;
};

}  // namespace corvane::app
