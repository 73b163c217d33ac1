// Placeholder until MCP over SSE lands.
#include "bridge/http_server.hpp"
#include "bridge/server_impl.hpp"

namespace corvane::bridge {

asio::awaitable<void> ServerImpl::handleSSE(HttpExchange& ex) { co_await ex.send(PlainError(501, "not implemented")); }

asio::awaitable<void> ServerImpl::handleMessages(HttpExchange& ex) {
  co_await ex.send(PlainError(501, "not implemented"));
}

}  // namespace corvane::bridge

namespace corvane::bridge {
void ServerImpl::sendSSEResponse(SseSession&, const base::Json&, base::Json) {}
void ServerImpl::sendSSEError(SseSession&, const base::Json&, int, std::string) {}
}  // namespace corvane::bridge
