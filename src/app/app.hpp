#pragma once
// Server mode: the settings and the host descriptor wrapped around one server run.
#include <memory>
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

class Host {
 public:
  virtual ~Host() = default;
  virtual app::Descriptor Descriptor() const = 0;
};

inline constexpr std::string_view kLocalChannel = "com.corvane.core";

// The host of a local install.
class LocalHost : public Host {
 public:
  explicit LocalHost(std::string runtimeMode) : runtimeMode(std::move(runtimeMode)) {}
  app::Descriptor Descriptor() const override {
    return app::Descriptor{std::string(kLocalChannel), runtimeMode};
  }

  std::string runtimeMode;
};

class App {
 public:
  App(base::Logger& logger, config::CoreSettings settings, std::unique_ptr<Host> host)
      : logger_(logger), settings_(std::move(settings)), host_(std::move(host)) {}

  // Loads the secret, builds the server, logs the start-up line and serves until the stop context
  // ends (no error) or a listener fails.
  base::Status Run(base::StopContext& stop);

 private:
  base::Logger& logger_;
  config::CoreSettings settings_;
  std::unique_ptr<Host> host_;
};

}  // namespace corvane::app
