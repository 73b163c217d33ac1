/*
 * Builds the JSON-RPC messages of the MCP method table. RpcResult and RpcError build documents,
 * while WriteRpcTextResult and WriteRpcImageResult stream the same result bytes through a
 * JsonWriter, writing keys in sorted order by hand so the output matches a built document.
 * DispatchMCPMethod turns one incoming method into an McpStep, which is either a ready message, a
 * tool call for the transport to run, or silence.
 */
#include "bridge/jsonrpc.hpp"

#include "bridge/tools.hpp"

namespace corvane::bridge {

base::Json RpcResult(const base::Json& id, base::Json result) {
  base::Json m = base::Json::object();
  m["id"] = id;
  m["jsonrpc"] = "2.0";
  m["result"] = std::move(result);
  return m;
}

namespace {

// {"id", "jsonrpc": "2.0", "result": {"content": [the items]}}, keys in the order the document sorts them.
template <class Items>
void WriteContentResult(base::JsonWriter& w, const base::Json& id, Items items) {
  w.beginObject();
  w.key("id");
  w.value(id);
  w.key("jsonrpc");
  w.string("2.0");
  w.key("result");
  w.beginObject();
  w.key("content");
  w.beginArray();
  items();
  w.endArray();
  w.endObject();
  w.endObject();
}

void WriteTextItem(base::JsonWriter& w, std::string_view text) {
  w.beginObject();
  w.key("text");
  w.string(text);
  w.key("type");
  w.string("text");
  w.endObject();
}

}  // namespace

base::Result<std::string> WriteRpcTextResult(const base::Json& id, std::string_view text) {
  base::JsonWriter w;
  // Room for the text, an eighth more for escapes, and 96 bytes for the envelope: a 800-byte text
  // reserves 996 bytes.
  w.reserve(text.size() + text.size() / 8 + 96);
  WriteContentResult(w, id, [&] { WriteTextItem(w, text); });
  return w.take();
}

base::Result<base::SplicedJSON> WriteRpcImageResult(const base::Json& id, std::string_view plainData,
                                                    std::string_view mimeType, std::string_view caption,
                                                    std::size_t minPiece) {
  base::JsonWriter w;
  w.reserve(caption.size() + caption.size() / 8 + 192);
  WriteContentResult(w, id, [&] {
    w.beginObject();
    w.key("data");
    // Splicing is on only around the base64 data, and is reset to 0 right after, so the mime type
    // and caption are always written inline.
    w.spliceTexts(minPiece);
    w.plainText(plainData);
    w.spliceTexts(0);
    w.key("mimeType");
    w.string(mimeType);
    w.key("type");
    w.string("image");
    w.endObject();
    WriteTextItem(w, caption);
  });
  auto pieces = w.takePieces();
  auto text = w.take();
  // A failed write returns its error; the pieces taken above are then dropped.
  if (!text) return std::unexpected(text.error());
  return base::SplicedJSON{std::move(*text), std::move(pieces)};
}

base::Json RpcError(const base::Json& id, int code, std::string message) {
  base::Json m = base::Json::object();
  m["error"] = {{"code", code}, {"message", std::move(message)}};
  m["id"] = id;
  m["jsonrpc"] = "2.0";
  return m;
}

McpStep DispatchMCPMethod(const McpDialect& dialect, std::string_view method, bool hasID,
                          const base::Json& id, const base::Json& params) {
  McpStep step;
  // Answered before any id check, so an id-less initialize still gets a result.
  if (method == "initialize") {
    step.kind = McpStep::Result;
    step.message =
        RpcResult(id, {{"capabilities", {{"tools", base::Json::object()}}},
                       {"protocolVersion", "2024-11-05"},
                       {"serverInfo", {{"name", "corvane-core"}, {"version", dialect.serverVersion}}}});
    return step;
  }
  // A step left at its default kind is Silent. Notifications are never answered, and id-less
  // messages are silent unless the dialect serves them.
  if ((!hasID && !dialect.servesWithoutID) || method.starts_with("notifications/")) return step;
  if (method == "tools/call") {
    step.kind = McpStep::ToolCall;
    // Wrongly typed or missing members are skipped rather than failing: toolName stays empty and
    // arguments stays null.
    if (params.is_object()) {
      if (auto it = params.find("name"); it != params.end() && it->is_string())
        step.toolName = it->get<std::string>();
      if (auto it = params.find("arguments"); it != params.end() && it->is_object()) step.arguments = *it;
    }
    return step;
  }
  if (method == "tools/list") {
    step.kind = McpStep::Result;
    step.message = RpcResult(id, ToolsListResult());
    return step;
  }
  // Past tools/list an id is required in every dialect, so an id-less ping over HTTP is silent.
  if (!hasID) return step;
  // An agent's liveness check: the empty result.
  if (method == "ping") {
    step.kind = McpStep::Result;
    step.message = RpcResult(id, base::Json::object());
    return step;
  }
  step.kind = McpStep::Error;
  // -32601 is the JSON-RPC code for an unknown method.
  step.message = RpcError(id, -32601, "Method not found: " + std::string(method));
  return step;
}

}  // namespace corvane::bridge
