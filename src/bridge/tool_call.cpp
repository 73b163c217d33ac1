// Placeholder until the tool-call road lands.
#include <boost/asio/use_future.hpp>
#include <boost/asio/co_spawn.hpp>

#include "bridge/server_impl.hpp"

namespace corvane::bridge {

boost::asio::awaitable<void> ServerImpl::executeToolCall(std::shared_ptr<SseSession> session, base::Json requestID,
                                                         std::string toolName, base::Json, std::string) {
  sendSSEError(*session, requestID, -32602, "Unknown tool: " + toolName);
  co_return;
}

boost::asio::awaitable<base::Result<base::Json>> ServerImpl::executeToolForStdio(std::string toolName, base::Json,
                                                                                 std::string) {
  co_return base::Fail("Unknown tool: " + toolName);
}

base::Result<base::Json> Server::ExecuteToolForStdio(base::StopContext&, const std::string& toolName,
                                                     const base::Json& arguments, const std::string& sessionID) {
  auto fut = boost::asio::co_spawn(impl_->ioc, impl_->executeToolForStdio(toolName, arguments, sessionID),
                                   boost::asio::use_future);
  return fut.get();
}

}  // namespace corvane::bridge
