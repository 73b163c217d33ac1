#pragma once
// The one server record: every piece of shared state of a running core hangs off it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/logger.hpp"
#include "base/stop.hpp"
#include "bridge/http.hpp"

namespace corvane::bridge {

struct Config {
  std::int64_t WSPort = 0;
  std::int64_t HTTPPort = 0;
  std::string Secret;
};

// The extension link's waits.
struct LinkTimeouts {
  std::chrono::milliseconds connect{30000};  // a request waiting for a connection
  std::chrono::milliseconds reply{30000};    // a written request waiting for its reply
  std::chrono::milliseconds drain{60000};    // a timed-out request's queue is drained this long
  std::chrono::milliseconds write{30000};    // a frame not out by then ends the connection
  std::chrono::milliseconds hello{10000};    // a new connection's first message must be in by then
};

// The server's waits, fixed when it is built. The defaults are the system's own; tests shorten them.
struct ServerSettings {
  HttpTimeouts http;  // both HTTP ports
  LinkTimeouts link;
  // An SSE stream that has sent nothing this long gets the keep-alive comment.
  std::chrono::milliseconds sseKeepAlive{15000};
};

// The runtime label shown by "status", "version" and the health payload.
inline constexpr std::string_view kRuntimeLabel = "native";

// What the stdio transport needs of the server: one tool call at a time, answered with a result
// object or an error, never an exception.
class BridgeToolExecutor {
 public:
  virtual ~BridgeToolExecutor() = default;
  virtual base::Result<base::Json> ExecuteToolForStdio(base::StopContext& stop, const std::string& toolName,
                                                       const base::Json& arguments,
                                                       const std::string& sessionID) = 0;
};

class ServerImpl;

class Server : public BridgeToolExecutor {
 public:
  // Builds the record; never fails (journal problems are logged as warnings).
  static std::shared_ptr<Server> New(std::int64_t wsPort, std::int64_t httpPort, std::string secret,
                                     base::Logger& logger, const ServerSettings& settings = {});
  ~Server() override;

  // Registers the routes, opens both loopback listeners and serves until the stop context ends (no
  // error) or a listener fails (that error). Blocks the calling thread.
  base::Status Start(base::StopContext& stop);

  base::Result<base::Json> ExecuteToolForStdio(base::StopContext& stop, const std::string& toolName,
                                               const base::Json& arguments,
                                               const std::string& sessionID) override;

  ServerImpl& impl() { return *impl_; }

 private:
  Server() = default;
  std::unique_ptr<ServerImpl> impl_;
};

}  // namespace corvane::bridge
