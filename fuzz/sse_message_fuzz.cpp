// A message posted to "/messages" for an open session, from the decoded body on: the JSON-RPC
// dispatch, with no extension connected (see server_fixture.hpp). A request with an id is answered
// exactly once on the session's stream, with that id; a notification is never answered.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/json.hpp"
#include "bridge/sse.hpp"
#include "server_fixture.hpp"

namespace {

using namespace corvane;
using fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bridge::ServerImpl& impl = fuzz::FuzzServer().impl();
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto message = base::Decode<bridge::PostedMessage>(body);
  if (!message) return 0;

  // One session id for every input, so that per-session state does not grow without end.
  auto session = std::make_shared<bridge::SseSession>("fuzz-session", impl.ioc.get_executor());
  const base::Json id = message->ID;
  const std::string method = message->Method;
  boost::asio::co_spawn(impl.ioc,
                        impl.handleMCPMessage(session, std::move(message->ID), std::move(message->Method),
                                              std::move(message->Params.value)),
                        boost::asio::use_future)
      .get();

  const bool known = method == "initialize" || method == "tools/call" || method == "tools/list";
  const bool answered = known || !(id.is_null() || method.starts_with("notifications/"));
  auto first = session->tryNext();
  Check(first.has_value() == answered);
  Check(!session->tryNext());
  if (!first) return 0;
  Check(base::IsValidJSON(*first));
  auto reply = base::ParseJSON(*first);
  Check(reply && reply->is_object() && reply->value("jsonrpc", "") == "2.0");
  Check(reply->contains("id") && (*reply)["id"] == id);
  Check(reply->contains("result") != reply->contains("error"));
  return 0;
}
