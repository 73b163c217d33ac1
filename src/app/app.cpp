/*
 * Server mode in one call: loads the shared secret, builds a server on the two configured ports
 * with it, logs one start-up line and returns whatever the server's Start returns.
 */
#include "app/app.hpp"

#include "bridge/server.hpp"
#include "nativehost/secret.hpp"

namespace corvane::app {

base::Status App::Run(base::StopContext& stop) {
  auto loaded = nativehost::LoadSharedSecret();
  // A failed load is reported with the path it tried, and the loader's error is kept as the cause.
  if (!loaded.ok())
    return base::Fail(base::Error::Wrap("load shared secret from " + loaded.path + ": ", *loaded.error));
  auto server = bridge::Server::New(settings_.ExtensionWSPort, settings_.MCPHTTPPort, loaded.secret, logger_);
  logger_.logf("starting bridge ws=127.0.0.1:{} http=127.0.0.1:{} runtime_mode={} native_host={}",
               settings_.ExtensionWSPort, settings_.MCPHTTPPort, settings_.RuntimeMode,
               host_.Descriptor().Channel);
  return server->Start(stop);
}

}  // namespace corvane::app
