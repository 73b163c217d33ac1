// Placeholder until the extension link lands: the WebSocket port refuses every upgrade.
#include "bridge/http_server.hpp"
#include "bridge/server_impl.hpp"

namespace corvane::bridge {

asio::awaitable<void> ServerImpl::handleWSUpgrade(HttpExchange& ex) {
  co_await ex.send(PlainError(501, "not implemented"));
}

asio::awaitable<base::Result<std::string>> ServerImpl::sendToExtension(std::string, base::Json) {
  co_return base::Fail("extension not connected");
}

asio::awaitable<base::Result<std::string>> ServerImpl::sendToExtensionWithSessionCompat(std::string action,
                                                                                       base::Json params) {
  co_return co_await sendToExtension(std::move(action), std::move(params));
}

}  // namespace corvane::bridge
