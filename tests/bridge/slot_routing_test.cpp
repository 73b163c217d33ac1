#include "bridge/slot_routing.hpp"

#include <gtest/gtest.h>

#include "bridge/http.hpp"

namespace corvane::bridge {
namespace {

Response callRoute(std::string_view path, std::string body) {
  for (const auto& r : ApiRoutes()) {
    if (r.path == path) {
      EXPECT_EQ(r.contract, Contract::Open);
      Request req;
      req.method = "POST";
      req.path = std::string(path);
      req.target = req.path;
      req.body = std::move(body);
      return r.handler(req);
    }
  }
  ADD_FAILURE() << "no route " << path;
  return {};
}

TEST(SlotEndpoints, Answers) {
  struct Case {
    std::string_view name, path, body, want;
  };
  const Case cases[] = {
      {"screenshot strips the png prefix", "/api/slot/build-screenshot",
       R"({"dataUrl":"data:image/png;base64,QUJD","tabTitle":"T","tabUrl":"https://a.example/"})",
       R"([{"data":"QUJD","mimeType":"image/png","type":"image"},{"text":"Tab: T\nURL: https://a.example/","type":"text"}])"},
      {"screenshot keeps other prefixes", "/api/slot/build-screenshot",
       R"({"dataUrl":"data:image/jpeg;base64,QUJD"})",
       R"([{"data":"data:image/jpeg;base64,QUJD","mimeType":"image/png","type":"image"},{"text":"Tab: unknown\nURL: unknown","type":"text"}])"},
      {"screenshot prefix is case-sensitive", "/api/slot/build-screenshot",
       R"({"dataUrl":"DATA:image/png;base64,QUJD","tabTitle":"<b>"})",
       R"([{"data":"DATA:image/png;base64,QUJD","mimeType":"image/png","type":"image"},{"text":"Tab: \u003cb\u003e\nURL: unknown","type":"text"}])"},
      {"route-params keeps session blanks", "/api/slot/route-params",
       R"({"payload":{"a":1,"ownerKey":"old"},"sessionId":"  s1 ","slotOwnerKey":" k "})",
       R"({"a":1,"ownerKey":"k","sessionId":"  s1 "})"},
      {"route-params blank session adds nothing", "/api/slot/route-params",
       R"({"payload":{"sessionId":"x"},"sessionId":"   ","slotOwnerKey":"  "})", R"({"sessionId":"x"})"},
      {"route-params without payload", "/api/slot/route-params", R"({"payload":null,"sessionId":"s"})",
       R"({"sessionId":"s"})"},
      {"slots-snapshot empty", "/api/slot/slots-snapshot", "{}", R"({"currentSlots":{},"slots":[]})"},
      {"slots-snapshot copies seven keys", "/api/slot/slots-snapshot",
       R"({"slotsByName":{"work":{"tabId":12,"extra":true,"sessionId":"s","createdAt":"t"}},)"
       R"("currentSlotBySession":{"session:s1":"work","owner:k":"work","session:":"x"}})",
       R"({"currentSlots":{"":"x","owner:k":"work","s1":"work"},"slots":[{"createdAt":"t","groupId":null,)"
       R"("name":"work","sessionId":"s","slotOwnerKey":null,"slotSessionKey":null,"tabId":12,"windowId":null}]})"},
      {"denormalize strips prefix", "/api/slot/denormalize-key", R"({"key":"session:abc"})",
       R"({"result":"abc"})"},
      {"denormalize prefix alone", "/api/slot/denormalize-key", R"({"key":"session:"})", R"({"result":""})"},
      {"denormalize other case", "/api/slot/denormalize-key", R"({"key":"Session:abc"})",
       R"({"result":"Session:abc"})"},
      {"denormalize owner key", "/api/slot/denormalize-key", R"({"key":"owner:abc"})",
       R"({"result":"owner:abc"})"},
      {"denormalize short key", "/api/slot/denormalize-key", R"({"key":"session"})",
       R"({"result":"session"})"},
      {"unknown action", "/api/slot/is-unknown-action", R"({"result":{"error":"Unknown action: fly"}})",
       R"({"isUnknown":true})"},
      {"unknown action upper case", "/api/slot/is-unknown-action",
       R"({"result":{"error":"UNKNOWN ACTION:x"}})", R"({"isUnknown":true})"},
      {"unknown action mixed case", "/api/slot/is-unknown-action",
       R"({"result":{"error":"uNkNoWn AcTiOn: x"}})", R"({"isUnknown":true})"},
      {"unknown action later in text", "/api/slot/is-unknown-action",
       R"({"result":{"error":"Error: Unknown action: x"}})", R"({"isUnknown":false})"},
      {"unknown action non-text error", "/api/slot/is-unknown-action", R"({"result":{"error":1}})",
       R"({"isUnknown":false})"},
      {"unknown action absent result", "/api/slot/is-unknown-action", R"({})", R"({"isUnknown":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = callRoute(c.path, std::string(c.body));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::string(c.want) + "\n");
  }
}

TEST(SlotEndpoints, BadBodiesAnswerTheDecoderMessage) {
  struct Case {
    std::string_view name, path, body;
  };
  const Case cases[] = {
      {"not JSON", "/api/slot/denormalize-key", "key=1"},
      {"empty body", "/api/slot/build-screenshot", ""},
      {"result not an object", "/api/slot/is-unknown-action", R"({"result":"Unknown action: x"})"},
      {"payload not an object", "/api/slot/route-params", R"({"payload":[1]})"},
      {"slot not an object", "/api/slot/slots-snapshot", R"({"slotsByName":{"work":3}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = callRoute(c.path, std::string(c.body));
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(r.body.starts_with(R"({"error":")")) << r.body;
    EXPECT_NE(r.body, "{\"error\":\"invalid request body\"}\n");
  }
}

}  // namespace
}  // namespace corvane::bridge
