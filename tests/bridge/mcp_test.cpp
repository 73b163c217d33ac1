/*
 * Exercises the MCP helpers: splitting a server-sent-events buffer into events, pulling a session
 * id from endpoint data, judging a ping reply, wording a health-check failure and recognising a
 * Corvane health payload. Each test is table-driven, with SCOPED_TRACE naming the failing case.
 * The last two tests reach the same helpers through the HTTP API routes via
 * test_support::CallApiRoute, checking status, exact body and the CORS header, and then the
 * request body size cap.
 */
#include "bridge/mcp.hpp"

#include <gtest/gtest.h>

#include "bridge/http.hpp"
#include "support/api_call.hpp"

namespace corvane::bridge {
namespace {

const std::string kHex = "0123456789abcdef0123456789abcdef";

TEST(ParseSSEBuffer, BlocksEventsAndRemainder) {
  struct Case {
    std::string name, buffer;
    std::vector<SSEEvent> events;
    std::string remaining;
  };
  // Blocks end at a blank line, and an unfinished trailing block comes back as remaining, with its
  // CR LF already turned into LF and a lone CR kept. Data lines join with LF. The event name
  // defaults to message, is trimmed on both sides, and the last one wins. Data values lose every
  // leading blank but keep trailing ones. Comment, id and retry lines are dropped, and field names
  // match only in lower case.
  const Case cases[] = {
      {"endpoint event",
       "event: endpoint\ndata: /messages?sessionId=" + kHex + "\n\n",
       {{"endpoint", "/messages?sessionId=" + kHex}},
       ""},
      {"no blank line yet", "event: endpoint\r\ndata: /x", {}, "event: endpoint\ndata: /x"},
      {"CR LF normalised, lone CR kept", "data: a\r\n\r\ndata: b\rc", {{"message", "a"}}, "data: b\rc"},
      {"two data lines joined", "data: one\ndata: two\n\n", {{"message", "one\ntwo"}}, ""},
      {"comments only", ": keep-alive\nid: 4\nretry: 10\n\ndata: x\n\n", {{"message", "x"}}, ""},
      {"empty data line", "data:\n\n", {{"message", ""}}, ""},
      {"every leading blank goes", "data:   text  \n\n", {{"message", "text  "}}, ""},
      {"blank event name keeps message", "event:   \ndata: x\n\n", {{"message", "x"}}, ""},
      {"field names are case-sensitive", "Event: a\nDATA: b\ndata:c\n\n", {{"message", "c"}}, ""},
      {"last event name wins", "event: a\nevent:  b \ndata: x\n\n", {{"b", "x"}}, ""},
      {"incomplete block after events",
       "data: 1\n\ndata: 2\n\nevent: e\ndata: par",
       {{"message", "1"}, {"message", "2"}},
       "event: e\ndata: par"},
      {"empty buffer", "", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseSSEBuffer(c.buffer);
    EXPECT_EQ(got.events, c.events);
    EXPECT_EQ(got.remaining, c.remaining);
  }
}

TEST(ExtractMCPSessionID, FirstMatchAsWritten) {
  std::string upper = "ABCDEF0123456789ABCDEF0123456789";
  struct Case {
    std::string name, input;
    std::optional<std::string> want;
  };
  // The key matches in any case and anywhere in the input. The 32 hex digits after it are returned
  // as written, and a 33rd is ignored. Fewer digits or a non-hex one give no id, and with two keys
  // the first wins.
  const Case cases[] = {
      {"endpoint path", "/messages?sessionId=" + kHex, kHex},
      {"upper-case digits kept", "/messages?SESSIONID=" + upper, upper},
      {"33rd digit ignored", "sessionId=" + kHex + "f", kHex},
      {"too short", "sessionId=abc", std::nullopt},
      {"not hex", "sessionId=" + std::string(32, 'g'), std::nullopt},
      {"first of two", "x sessionId=" + kHex + "&sessionId=" + upper, kHex},
      {"no match", "/messages", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExtractMCPSessionID(c.input), c.want);
  }
}

TEST(ValidateMCPPingResponse, Verdicts) {
  struct Case {
    std::string name, reply, want;
  };
  // An empty verdict means the reply passes. Any error member, even null or a number, fails the
  // ping and beats a result, and only a non-empty message replaces the default wording. Otherwise
  // the first content item that is an object of type text, whose text parses as a whole into an
  // object with a boolean success of false, fails the ping and gives its error or a default.
  // Content that is not a list is not looked at.
  const Case cases[] = {
      {"error null", R"({"jsonrpc":"2.0","id":1,"error":null})", "Live MCP ping failed."},
      {"error message", R"({"error":{"code":-32000,"message":"boom"}})", "boom"},
      {"error empty message", R"({"error":{"message":""}})", "Live MCP ping failed."},
      {"error wins over result", R"({"error":1,"result":{"content":[]}})", "Live MCP ping failed."},
      {"absent", "null", ""},
      {"plain result", R"({"result":{}})", ""},
      {"success false without error",
       R"({"result":{"content":[{"type":"text","text":"{\"success\":false}"}]}})",
       "Live MCP ping reported an error."},
      {"success false with error",
       R"({"result":{"content":[{"type":"text","text":"{\"success\":false,\"error\":\"no tab\"}"}]}})",
       "no tab"},
      {"items passed over",
       R"({"result":{"content":[7,{"type":"image","text":"{\"success\":false}"},{"type":"text","text":"not json"},
          {"type":"text","text":"{\"success\":\"false\"}"},{"type":"text","text":"{\"success\":false} x"},
          {"type":"text","text":"[false]"},{"type":"text","text":5}]}})",
       ""},
      {"first failing item", R"({"result":{"content":[{"type":"text","text":"{\"success\":true}"},
          {"type":"text","text":"{\"success\":false,\"error\":\"a\"}"},
          {"type":"text","text":"{\"success\":false,\"error\":\"b\"}"}]}})",
       "a"},
      {"content not a list", R"({"result":{"content":{"type":"text","text":"{\"success\":false}"}}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidateMCPPingResponse(base::ParseJSON(c.reply).value()), c.want);
  }
}

TEST(BuildMCPHealthErrorMessage, Wording) {
  const std::string unreachable =
      "Local bridge health endpoint is unreachable. Start Corvane bridge and retry.";
  struct Case {
    std::string request, want;
  };
  // Only the exact string timeout and strings starting with http_ get their own wording, with the
  // rest after the prefix copied as it stands, even when empty. Another letter case, a number, a
  // missing error or a null request all fall back to the unreachable message.
  const Case cases[] = {
      {R"({"error":"timeout"})", "Local bridge health check timed out. Start Corvane bridge and retry."},
      {R"({"error":"http_503"})",
       "Local bridge health check returned HTTP 503. Start Corvane bridge and retry."},
      {R"({"error":"http_"})", "Local bridge health check returned HTTP . Start Corvane bridge and retry."},
      {R"({"error":"Timeout"})", unreachable},
      {R"({"error":"HTTP_503"})", unreachable},
      {R"({"error":503})", unreachable},
      {R"({})", unreachable},
      {"null", unreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(BuildMCPHealthErrorMessage(base::ParseJSON(c.request).value()), c.want);
  }
}

TEST(IsCorvaneHealthPayload, Shape) {
  struct Case {
    std::string payload;
    bool want;
  };
  // The shape needs status exactly ok, a boolean extensionConnected and a numeric activeSessions,
  // fractions included. Extra members are allowed, and a missing one fails.
  const Case cases[] = {
      {R"({"status":"ok","extensionConnected":false,"activeSessions":0})", true},
      {R"({"status":"ok","extensionConnected":true,"activeSessions":2.5,"x":1})", true},
      // this core's own health answer has no "status"
      {R"({"activeSessions":0,"extensionConnected":false,"runtime":"cpp","source":"bridge-health"})", false},
      {R"({"status":"OK","extensionConnected":false,"activeSessions":0})", false},
      {R"({"status":"ok","extensionConnected":"false","activeSessions":0})", false},
      {R"({"status":"ok","extensionConnected":false,"activeSessions":"0"})", false},
      {R"({"status":"ok","extensionConnected":false})", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(IsCorvaneHealthPayload(base::ParseJSON(c.payload).value()), c.want);
  }
}

// CallApiRoute takes the body before the method, the reverse of this helper's order.
Response Call(std::string_view path, std::string method, std::string body) {
  return test_support::CallApiRoute(path, std::move(body), std::move(method));
}

TEST(McpProbeEndpoints, Answers) {
  const std::string bad = "{\"error\":\"invalid request body\"}\n";
  struct Case {
    std::string_view path, method;
    std::string body;
    int status;
    std::string want;
  };
  const Case cases[] = {
      {"/api/mcp/parse-sse", "POST", R"({"buffer":"event: endpoint\ndata: /m\n\nda"})", 200,
       "{\"events\":[{\"event\":\"endpoint\",\"data\":\"/m\"}],\"remaining\":\"da\"}\n"},
      {"/api/mcp/parse-sse", "POST", "{}", 200, "{\"events\":[],\"remaining\":\"\"}\n"},
      {"/api/mcp/parse-sse", "POST", R"({"buffer":"data: <b>&\n\n"})", 200,
       "{\"events\":[{\"event\":\"message\",\"data\":\"\\u003cb\\u003e\\u0026\"}],\"remaining\":\"\"}\n"},
      {"/api/mcp/parse-sse", "POST", R"({"buffer":1})", 400, bad},
      {"/api/mcp/parse-sse", "GET", "{}", 405, "method not allowed\n"},
      {"/api/mcp/extract-session-id", "POST", R"({"endpointData":"/messages?sessionId=)" + kHex + "\"}", 200,
       "{\"sessionId\":\"" + kHex + "\"}\n"},
      {"/api/mcp/extract-session-id", "POST", R"({"endpointData":"/messages"})", 200,
       "{\"sessionId\":null}\n"},
      {"/api/mcp/validate-ping", "POST", R"({"jsonrpc":"2.0","id":1,"error":null})", 200,
       "{\"valid\":false,\"error\":\"Live MCP ping failed.\"}\n"},
      {"/api/mcp/validate-ping", "POST", "null", 200, "{\"valid\":true}\n"},
      {"/api/mcp/validate-ping", "POST", "[]", 400, bad},
      {"/api/mcp/validate-ping", "POST", "", 400, bad},
      {"/api/mcp/health-error-message", "POST", R"({"error":"http_503"})", 200,
       "{\"message\":\"Local bridge health check returned HTTP 503. Start Corvane bridge and retry.\"}\n"},
      {"/api/mcp/health-error-message", "POST", "\"timeout\"", 400, bad},
      {"/api/preflight/validate-health", "POST", R"({"activeSessions":0,"extensionConnected":false})", 200,
       "{\"valid\":false,\"result\":{\"running\":false,\"reason\":\"payload does not match Corvane health "
       "shape\"}}\n"},
      {"/api/preflight/validate-health", "POST",
       R"({"status":"ok","extensionConnected":true,"activeSessions":1})", 200,
       "{\"valid\":true,\"result\":{\"running\":true,\"reason\":\"health payload matches Corvane "
       "shape\"}}\n"},
      {"/api/preflight/config", "POST", "not even json", 200, "{\"timeoutMs\":750}\n"},
      {"/api/preflight/config", "GET", "", 405, "method not allowed\n"},
      {"/api/preflight/validate-health", "post", "{}", 405, "method not allowed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path) + " " + c.body);
    Response r = Call(c.path, std::string(c.method), c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.want);
    // The CORS header is expected on every answer but the 405s, the 400s included.
    if (c.status != 405) {
      EXPECT_EQ(r.get("Access-Control-Allow-Origin"), "*");
    }
  }
}

TEST(McpProbeEndpoints, BodyCap) {
  // exactly the cap decodes, one byte more does not
  std::string body = R"({"buffer":")";
  std::string tail = "\"}";
  // The prefix is 11 bytes and the tail 2, so the run of x fills the rest up to the cap.
  body += std::string(kStandardBodyCap - body.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(body.size(), kStandardBodyCap);
  EXPECT_EQ(Call("/api/mcp/parse-sse", "POST", body).status, 200);
  // Offset 12 lies inside the run of x, so the body stays valid JSON and only its length, one byte
  // over the cap, turns the answer to 400.
  body.insert(12, "x");
  EXPECT_EQ(Call("/api/mcp/parse-sse", "POST", body).status, 400);
}

}  // namespace
}  // namespace corvane::bridge
