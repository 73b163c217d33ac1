// The road of one tool call, from lookup to packed result, with two thin ends: the HTTP end queues
// JSON-RPC answers on the SSE session, the stdio end hands a result or an error to the stdio loop.
#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "base/text.hpp"
#include "bridge/audit.hpp"
#include "bridge/audit_journal.hpp"
#include "bridge/guards_constants.hpp"
#include "bridge/route_params.hpp"
#include "bridge/server_impl.hpp"
#include "bridge/slot_state.hpp"
#include "bridge/snapshot_diff.hpp"
#include "bridge/sse.hpp"
#include "bridge/tool_call.hpp"
#include "bridge/tool_execution_hooks.hpp"
#include "bridge/tool_optimizer.hpp"
#include "bridge/tools.hpp"
#include "bridge/visual_checkpoint.hpp"
#include "bridge/websocket.hpp"
#include "platform/platform.hpp"

namespace corvane::bridge {

namespace asio = boost::asio;

namespace {

struct ReplyEnvelope {
  base::RawSpan result;
  static constexpr auto jsonFields() { return std::tuple{base::Field("result", &ReplyEnvelope::result)}; }
};

struct ScreenshotResult {
  bool success = false;
  base::RawSpan dataUrl;  // the quoted text, unquoted below without a second copy
  std::string tabTitle;
  std::string tabUrl;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("success", &ScreenshotResult::success),
                      base::Field("dataUrl", &ScreenshotResult::dataUrl),
                      base::Field("tabTitle", &ScreenshotResult::tabTitle),
                      base::Field("tabUrl", &ScreenshotResult::tabUrl)};
  }
};

struct SlotResult {
  bool success = false;
  std::string slotName;
  std::int64_t tabId = 0;
  std::int64_t windowId = 0;
  std::int64_t groupId = 0;
  static constexpr auto jsonFields() {
    return std::tuple{
        base::Field("success", &SlotResult::success), base::Field("slotName", &SlotResult::slotName),
        base::Field("tabId", &SlotResult::tabId), base::Field("windowId", &SlotResult::windowId),
        base::Field("groupId", &SlotResult::groupId)};
  }
};

base::Json TextItem(std::string text) { return base::Json{{"text", std::move(text)}, {"type", "text"}}; }

base::Json Content(base::Json items) { return base::Json{{"content", std::move(items)}}; }

// The image types an image item names as its data URL names them; any other is named PNG.
constexpr std::string_view kImageMediaTypes[] = {"image/png", "image/jpeg", "image/webp", "image/gif"};

// The media type that a data URL's head (its text before the first comma) names when it is one of the
// above, in any letter case; else PNG.
std::string_view ImageMediaType(std::string_view head) {
  if (head.size() < 5 || base::ToLowerASCII(head.substr(0, 5)) != "data:") return kImageMediaTypes[0];
  std::string_view type = head.substr(5);
  type = type.substr(0, type.find(';'));
  for (std::string_view known : kImageMediaTypes) {
    if (type.size() == known.size() && base::ToLowerASCII(type) == known) return known;
  }
  return kImageMediaTypes[0];
}

// A data URL's image: the text after its first comma (all of it when there is none) and its media type.
struct DataURLImage {
  std::string_view data;
  std::string_view mimeType;
};
DataURLImage SplitDataURL(std::string_view url) {
  const std::size_t comma = url.find(',');
  if (comma == std::string_view::npos) return {url, kImageMediaTypes[0]};
  return {url.substr(comma + 1), ImageMediaType(url.substr(0, comma))};
}

// An image's text and the media type its data URL names.
struct ImageData {
  std::string data;
  std::string_view mimeType = kImageMediaTypes[0];
};

// The image of a data URL given as a quoted JSON string (or as null: empty) at [at, at + size) of owner: the
// text from its first comma on, without the comma (all of it when there is none). A plain text is its own
// unquoting: cut out of the owner in place, so a screenshot's base64 is never copied to a second buffer;
// any other is unquoted whole first. The index, when given, may know already whether the text is plain.
ImageData UnquotedImage(std::string owner, std::size_t at, std::size_t size, const base::TextIndex* index) {
  std::string_view quoted = std::string_view(owner).substr(at, size);
  if (quoted.size() < 2 || quoted.front() != '"') return {};
  std::string_view body = quoted.substr(1, quoted.size() - 2);
  const base::TextIndex::Text* known = index != nullptr ? index->find(quoted.data()) : nullptr;
  bool plain = known != nullptr ? known->plain : base::IsPlainText(body);
  if (plain) {
    const DataURLImage image = SplitDataURL(body);
    const std::size_t from = static_cast<std::size_t>(image.data.data() - owner.data());
    owner.erase(from + image.data.size());
    owner.erase(0, from);
    return {std::move(owner), image.mimeType};
  }
  std::string text = base::Decode<std::string>(quoted).value_or(std::string());
  const DataURLImage image = SplitDataURL(text);
  const std::string_view mimeType = image.mimeType;
  text.erase(0, static_cast<std::size_t>(image.data.data() - text.data()));
  return {std::move(text), mimeType};
}

std::string TextArg(const base::Json& args, const char* name) {
  if (!args.is_object()) return {};
  auto it = args.find(name);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

// What differs between the two transports; the road itself is the same for both.
struct CallEnd {
  std::string_view label;      // the journal's source and the checkpoint key's prefix
  std::string_view logPrefix;  // "tool call" or "stdio tool call"
  int unknownToolCode;
  // Where the refusal lines (unknown tool, guard, validation, extension failure) go; none over stdio.
  base::Logger* refusals;
  // Whether a validation failure is answered as a tool result that reports it (else as an error).
  bool validationAsResult;
  // The error text the agent sees (the journal always gets the error's own text).
  std::string (*shown)(std::string_view message);
  // The text item of a plain result from the raw "result" member (empty when the reply had none).
  base::Result<std::string> (*plainText)(const std::string& raw);
  // HTTP answers before counting, checkpoints and journal; stdio after them.
  bool answersFirst;
  // Delivers the answer: a result object, or an error code and message.
  std::function<void(base::Json result)> result;
  std::function<void(int code, const std::string& message)> error;
  // Delivers a result of one text item; when unset, `result` gets it as a document.
  std::function<void(std::string text)> textResult;
  // Delivers a screenshot's answer whose image is the plain text at [at, at + size) of the reply, of that
  // media type; when unset, `result` gets it as a document.
  std::function<void(std::string reply, std::size_t at, std::size_t size, std::string_view mimeType,
                     std::string_view caption)>
      imageResult;

  template <typename... Args>
  void refused(fmt::format_string<Args...> f, Args&&... args) const {
    if (refusals != nullptr) refusals->logf(f, std::forward<Args>(args)...);
  }
  void answer(base::Result<base::Json> packed) const {
    if (packed) result(std::move(*packed));
    else error(-32000, packed.error().message());
  }
  void answerText(std::string text) const {
    if (textResult) textResult(std::move(text));
    else result(Content(base::Json::array({TextItem(std::move(text))})));
  }
  // A value as one text item of compact, HTML-escaped JSON.
  void answerValue(const base::Json& value) const {
    auto text = base::Write(value);
    if (text) answerText(std::move(*text));
    else error(-32000, "invalid tool result");
  }
  void validationFailed(const std::string& message) const {
    if (validationAsResult) answerValue(base::Json{{"error", shown(message)}, {"success", false}});
    else error(-32000, shown(message));
  }
};

std::string unchanged(std::string_view message) { return std::string(message); }

// Over HTTP the result is written again as compact, HTML-escaped JSON ("null" when there was none).
base::Result<std::string> rewrittenJSON(const std::string& raw) {
  if (raw.empty()) return std::string("null");
  return base::CompactJSON(raw, true);
}
// Over stdio the result's bytes go out as they came.
base::Result<std::string> rawBytes(const std::string& raw) { return raw; }

}  // namespace

std::string resolveSlotOwnerKeyFromArgs(const base::Json& arguments) {
  for (const char* name : {"slotOwnerKey", "ownerKey"}) {
    std::string v = base::Trim(TextArg(arguments, name));
    if (!v.empty()) return v;
  }
  return {};
}

void syncBridgeManagedSlotState(BridgeManagedSlotState* slotState, std::string_view toolName,
                                std::string_view rawResult, std::string_view sessionID) {
  if (slotState == nullptr || (toolName != "corvane_create_slot" && toolName != "corvane_select_slot"))
    return;
  std::string session = base::Trim(sessionID);
  if (session.empty()) return;
  auto slot = base::Decode<SlotResult>(rawResult);
  if (!slot || !slot->success) return;
  std::string name = base::Trim(slot->slotName);
  if (name.empty()) return;
  SlotEntry entry = slotState->GetSlot(name).value_or(SlotEntry{});
  if (slot->tabId != 0) entry.TabID = slot->tabId;
  if (slot->windowId != 0) entry.WindowID = slot->windowId;
  if (slot->groupId != 0) entry.GroupID = slot->groupId;
  slotState->RememberSlot(session, name, entry.TabID, entry.WindowID, entry.GroupID, entry.SlotOwnerKey);
}

namespace {

// The answer for the screenshot result at [at, at + size) of owner, decoded into shot.
base::Json PackScreenshot(std::string owner, std::size_t at, std::size_t size,
                          const base::Result<ScreenshotResult>& shot, const base::TextIndex* index) {
  // A "dataUrl" that is not a text fails the decoding, as a text member would.
  bool wrongKind =
      shot && !shot->dataUrl.empty() && !shot->dataUrl.text.starts_with('"') && shot->dataUrl.text != "null";
  if (!shot || wrongKind || !shot->success) {
    owner.erase(at + size);
    owner.erase(0, at);
    return Content(base::Json::array({TextItem(std::move(owner))}));
  }
  std::string caption = "Tab: " + shot->tabTitle + "\nURL: " + shot->tabUrl;
  // The base64 after the comma becomes the answer's text where it lies.
  // No "dataUrl" at all is an empty image; its empty span lies nowhere in the owner.
  ImageData image;
  if (!shot->dataUrl.empty()) {
    const auto urlAt = static_cast<std::size_t>(shot->dataUrl.text.data() - owner.data());
    image = UnquotedImage(std::move(owner), urlAt, shot->dataUrl.text.size(), index);
  }
  return Content(base::Json::array(
      {base::Json{{"data", std::move(image.data)}, {"mimeType", image.mimeType}, {"type", "image"}},
       TextItem(std::move(caption))}));
}

// A successful screenshot's image that needs no unquoting: the base64 after the data URL's comma, where it
// lies in the reply, with the answer's caption. None for any other result, which is packed as a document.
struct PlainImage {
  std::size_t at = 0, size = 0;
  std::string_view mimeType;
  std::string caption;
};

std::optional<PlainImage> FindPlainImage(std::string_view reply, std::size_t at, std::size_t size,
                                         const base::TextIndex& index) {
  if (size == 0) return std::nullopt;
  auto shot = base::DecodeIndexed<ScreenshotResult>(reply.substr(at, size), index);
  if (!shot || !shot->success) return std::nullopt;
  const std::string_view quoted = shot->dataUrl.text;
  if (quoted.size() < 2 || quoted.front() != '"') return std::nullopt;
  const base::TextIndex::Text* known = index.find(quoted.data());
  if (known == nullptr || !known->plain) return std::nullopt;
  const DataURLImage image = SplitDataURL(quoted.substr(1, quoted.size() - 2));
  return PlainImage{static_cast<std::size_t>(image.data.data() - reply.data()), image.data.size(),
                    image.mimeType, "Tab: " + shot->tabTitle + "\nURL: " + shot->tabUrl};
}

}  // namespace

base::Json buildScreenshotResult(std::string rawResult) {
  auto shot = base::Decode<ScreenshotResult>(rawResult);
  const std::size_t size = rawResult.size();
  return PackScreenshot(std::move(rawResult), 0, size, shot, nullptr);
}

base::Json buildScreenshotResult(std::string reply, std::size_t at, std::size_t size,
                                 const base::TextIndex& index) {
  if (size == 0) return buildScreenshotResult(std::string());
  auto shot = base::DecodeIndexed<ScreenshotResult>(std::string_view(reply).substr(at, size), index);
  return PackScreenshot(std::move(reply), at, size, shot, &index);
}

// The journal hook: each finished call of a known tool leaves one entry (built in audit.cpp,
// which stays free of Asio).
void ServerImpl::writeAuditEntry(AuditCall call) { WriteAuditEntry(logger, auditJournal.get(), call); }

namespace {

// The journal entry of one call, timed from the call's start.
struct CallJournal {
  ServerImpl& s;
  const CallEnd& end;
  const std::string& toolName;
  const base::Json& args;
  const std::string& sessionID;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  void operator()(std::optional<std::string> result, std::optional<std::string> error) const {
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    AuditCall call{toolName,   args,      std::move(result),     std::move(error),
                   ms.count(), sessionID, std::string(end.label)};
    // Once the answer is out the entry is written right here; before it (stdio) it waits its turn.
    if (end.answersFirst) s.writeAuditEntry(std::move(call));
    else {
      asio::post(s.ioc, [&s = s, task = ServerImpl::JournalTask(s), call = std::move(call)]() mutable {
        s.writeAuditEntry(std::move(call));
      });
    }
  }
};

// Steps 1-5, which never wait: the params for the extension when the call goes on to it, else none (the
// call is answered). Kept out of the coroutine so that its frame stays small enough to be recycled.
std::optional<base::Json> StartToolCall(ServerImpl& s, const CallEnd& end, const std::string& toolName,
                                        const base::Json& args, const std::string& sessionID,
                                        const CallJournal& journal) {
  // 1-2. Lookup and action.
  const MCPToolDef* tool = FindMCPTool(toolName);
  if (tool == nullptr) {
    end.refused("unknown tool: {}", toolName);
    end.error(end.unknownToolCode, "Unknown tool: " + toolName);
    return std::nullopt;
  }
  const std::string& action = *FindMCPToolAction(toolName);

  // 3. Guards.
  if (auto guard = preflightToolGuards(s.logger, toolName, args); !guard) {
    end.refused("tool call {} guard blocked: {}", toolName, guard.error().message());
    end.error(-32000, guard.error().message());
    journal(std::nullopt, guard.error().message());
    return std::nullopt;
  }

  // 4-5. Start line and preparation.
  s.logger.logf("{}: {} \u2192 extension action: {} (session={})", end.logPrefix, toolName, action,
                sessionID);
  auto prepared =
      prepareToolExecution({s.optimizerRegistry.get(), s.snapshotBaselines.get()}, toolName, args, sessionID);
  if (!prepared) {
    const std::string& msg = prepared.error().message();
    end.refused("tool call {} validation failed: {}", toolName, WithCallURLSanitised(msg, toolName, args));
    end.validationFailed(msg);
    journal(std::nullopt, msg);
    return std::nullopt;
  }
  if (auto* local = std::get_if<LocalResult>(&*prepared)) {
    end.answerValue(local->value);
    journal(std::nullopt, std::nullopt);
    return std::nullopt;
  }
  return std::move(std::get<PreparedParams>(*prepared).params);
}

// 6. Screenshot suppression (never with the default optimizer configuration): whether it answered the call.
bool AnsweredBySuppression(ServerImpl& s, const CallEnd& end, const std::string& toolName,
                           const std::string& sessionID, const CallJournal& journal) {
  if (toolName != "corvane_screenshot" || !s.optimizerRegistry || sessionID.empty()) return false;
  auto decision = s.optimizerRegistry->Get(sessionID).MaybeSuppressScreenshot(false);
  if (!decision.suppressed) return false;
  end.answerValue(base::Json{{"reason", decision.reason}, {"success", false}, {"suppressed", true}});
  journal(std::nullopt, std::nullopt);
  return true;
}

// 8. The checkpoints before the change.
std::vector<VisualCheckpoint> CheckpointsBefore(ServerImpl& s, const CallEnd& end,
                                                const std::string& toolName, const base::Json& args,
                                                const std::string& sessionID) {
  if (!s.baselineTracker || sessionID.empty()) return {};
  return RunVisualCheckpointsBeforeMutation(toolName, GetVisualSessionKey(end.label, sessionID),
                                            TextArg(args, "url"), TextArg(args, "selector"),
                                            *s.baselineTracker);
}

// Where the reply's "result" lies in it (size 0: the reply has none).
struct ResultSpan {
  std::size_t at = 0, size = 0;
};

// 10-11. The reply read for its result; none when the reply is no answer, which is then answered.
std::optional<ResultSpan> ReplyResult(ServerImpl& s, const CallEnd& end, const std::string& toolName,
                                      const CallJournal& journal, const ExtensionReply& reply) {
  s.logger.logf("{} {} response received ({} bytes)", end.logPrefix, toolName, reply.raw.size());
  // The read loop has scanned the reply whole: read again without a second scan.
  auto envelope = base::DecodeIndexed<ReplyEnvelope>(reply.raw, reply.index);
  if (!envelope) {
    end.error(-32000, "invalid extension response");
    journal(std::nullopt, "invalid extension response");
    return std::nullopt;
  }
  const std::size_t size = envelope->result.text.size();
  return ResultSpan{size == 0 ? 0 : static_cast<std::size_t>(envelope->result.text.data() - reply.raw.data()),
                    size};
}

// The result cut out of the reply in place: a large one is not copied. A screenshot's is read where it
// lies, since only its image is kept, so it gets none.
std::string CutResult(ExtensionReply& reply, ResultSpan result, bool screenshot) {
  std::string raw;
  if (result.size != 0 && !screenshot) {
    raw = std::move(reply.raw);
    raw.erase(result.at + result.size);
    raw.erase(0, result.at);
  }
  return raw;
}

// 12-13. Slot bookkeeping and the snapshot baseline; neither can fail the call.
void KeepSessionState(ServerImpl& s, const CallEnd& end, const std::string& toolName, const std::string& raw,
                      const std::string& sessionID) {
  syncBridgeManagedSlotState(s.slotState.get(), toolName, raw, sessionID);
  if (toolName == "corvane_snapshot" && s.snapshotBaselines) {
    if (auto st = s.snapshotBaselines->storeSnapshotBaselineFromResult(sessionID, raw); !st) {
      s.logger.logf("{} {} snapshot baseline not stored: {}", end.logPrefix, toolName, st.error().message());
    }
  }
}

// 14. The packed answer: a plain result stays one text until it is delivered, a screenshot's plain image
// stays where it lies in the reply.
struct PackedAnswer {
  std::optional<std::string> journalResult;
  base::Result<base::Json> packed = base::Fail("invalid tool result");
  std::optional<std::string> text;
  std::optional<PlainImage> image;
};

PackedAnswer Pack(const CallEnd& end, bool screenshot, ExtensionReply& reply, ResultSpan result,
                  const std::string& raw) {
  PackedAnswer out;
  if (screenshot) {
    // The answer takes the reply over; the journal keeps the part of the result that the entry reads.
    if (result.size != 0) {
      out.journalResult =
          AuditedPartOfResult(std::string_view(reply.raw).substr(result.at, result.size), reply.index);
    }
    if (end.imageResult) out.image = FindPlainImage(reply.raw, result.at, result.size, reply.index);
    if (!out.image)
      out.packed = buildScreenshotResult(std::move(reply.raw), result.at, result.size, reply.index);
  } else if (auto text = end.plainText(raw)) {
    out.text = std::move(*text);
  }
  return out;
}

void Deliver(const CallEnd& end, PackedAnswer& answer, std::string& reply) {
  if (answer.image)
    end.imageResult(std::move(reply), answer.image->at, answer.image->size, answer.image->mimeType,
                    answer.image->caption);
  else if (answer.text) end.answerText(std::move(*answer.text));
  else end.answer(std::move(answer.packed));
}

// 15-17. Counting, the checkpoints after the change, the journal.
void FinishCall(ServerImpl& s, const CallEnd& end, const std::string& toolName, const std::string& sessionID,
                const CallJournal& journal, std::vector<VisualCheckpoint>& checkpoints,
                std::optional<std::string>& journalResult, std::string& raw) {
  if (s.optimizerRegistry && !sessionID.empty()) s.optimizerRegistry->Get(sessionID).TrackToolCall(toolName);
  auto after = RunVisualCheckpointsAfterMutation(toolName);
  checkpoints.insert(checkpoints.end(), after.begin(), after.end());
  if (auto summary = SummarizeCheckpoints(checkpoints)) {
    s.logger.logf("{} {} visual checkpoints: {}", end.logPrefix, toolName, checkpointSummaryText(*summary));
  }
  // The reply's last use: the journal takes it over.
  if (!journalResult && !raw.empty()) journalResult = std::move(raw);
  journal(std::move(journalResult), std::nullopt);
}

// Steps 6-17: the call's way through the extension.
asio::awaitable<void> ForwardToolCall(ServerImpl& s, const CallEnd& end, const std::string& toolName,
                                      const base::Json& args, const std::string& sessionID,
                                      const CallJournal& journal, base::Json params) {
  if (AnsweredBySuppression(s, end, toolName, sessionID, journal)) co_return;

  // 7-8. Routing and the checkpoints before the change.
  std::string ownerKey = resolveSlotOwnerKeyFromArgs(args);
  base::Json routed = buildRoutedParams(params, sessionID, s.slotState.get(), ownerKey);
  std::vector<VisualCheckpoint> checkpoints = CheckpointsBefore(s, end, toolName, args, sessionID);

  // 9. The extension's reply.
  auto reply =
      co_await s.link.sendToExtensionWithSessionCompat(*FindMCPToolAction(toolName), std::move(routed));
  if (!reply) {
    const std::string& msg = reply.error().message();
    end.refused("tool call {} failed: {}", toolName, msg);
    end.error(-32000, end.shown(msg));
    journal(std::nullopt, msg);
    co_return;
  }
  const std::optional<ResultSpan> result = ReplyResult(s, end, toolName, journal, *reply);
  if (!result) co_return;
  const bool screenshot = toolName == "corvane_screenshot";
  std::string raw = CutResult(*reply, *result, screenshot);
  KeepSessionState(s, end, toolName, raw, sessionID);
  PackedAnswer answer = Pack(end, screenshot, *reply, *result, raw);

  // Answered before or after the rest.
  if (end.answersFirst) {
    Deliver(end, answer, reply->raw);
    FinishCall(s, end, toolName, sessionID, journal, checkpoints, answer.journalResult, raw);
  } else {
    FinishCall(s, end, toolName, sessionID, journal, checkpoints, answer.journalResult, raw);
    Deliver(end, answer, reply->raw);
  }
}

asio::awaitable<void> RunToolCall(ServerImpl& s, CallEnd end, std::string toolName, base::Json args,
                                  std::string sessionID) {
  const CallJournal journal{s, end, toolName, args, sessionID};
  auto params = StartToolCall(s, end, toolName, args, sessionID, journal);
  if (params) co_await ForwardToolCall(s, end, toolName, args, sessionID, journal, std::move(*params));
}

// The log line of a stdio call that an exception ended; called in the handler that caught it.
void LogStdioCallException(base::Logger& logger, std::string_view toolName) {
  try {
    throw;
  } catch (const std::exception& e) {
    logger.logf("stdio tool call {} ended by an exception: {}", toolName, e.what());
  } catch (...) {
    logger.logf("stdio tool call {} ended by an exception: unknown exception", toolName);
  }
}

}  // namespace

asio::awaitable<void> ServerImpl::executeToolCall(std::shared_ptr<SseSession> session, base::Json requestID,
                                                  std::string toolName, base::Json arguments,
                                                  std::string sessionID, std::shared_ptr<PostAck> ack) {
  // The answers' one capture: a single pointer keeps each handler inside its std::function.
  struct Answerer {
    ServerImpl& server;
    SseSession& session;
    const base::Json& id;
    PostAck* ack;
    // The posted message's 202 goes out before its answer.
    SseSession& acknowledged() const {
      if (ack != nullptr) ack->send();
      return session;
    }
  } to{*this, *session, requestID, ack.get()};
  CallEnd end{
      .label = kHTTPTransportLabel,
      .logPrefix = "tool call",
      .unknownToolCode = -32602,
      .refusals = &logger,
      .validationAsResult = true,
      .shown = normalizeToolError,
      .plainText = rewrittenJSON,
      .answersFirst = true,
      .result =
          [a = &to](base::Json result) {
            a->server.sendSSEResponse(a->acknowledged(), a->id, std::move(result));
          },
      .error =
          [a = &to](int code, const std::string& message) {
            a->server.sendSSEError(a->acknowledged(), a->id, code, message);
          },
      .textResult =
          [a = &to](std::string text) {
            a->server.sendSSETextResult(a->acknowledged(), a->id, std::move(text));
          },
      .imageResult =
          [a = &to](std::string reply, std::size_t at, std::size_t size, std::string_view mimeType,
                    std::string_view caption) {
            a->server.sendSSEImageResult(a->acknowledged(), a->id, std::move(reply), at, size, mimeType,
                                         caption);
          },
  };
  co_await RunToolCall(*this, std::move(end), std::move(toolName), std::move(arguments),
                       std::move(sessionID));
}

asio::awaitable<base::Result<base::Json>> ServerImpl::executeToolForStdio(std::string toolName,
                                                                          base::Json arguments,
                                                                          std::string sessionID) {
  base::Result<base::Json> outcome = base::Fail("invalid tool result");
  CallEnd end{
      .label = "stdio",
      .logPrefix = "stdio tool call",
      .unknownToolCode = -32000,
      .refusals = nullptr,
      .validationAsResult = false,
      .shown = unchanged,
      .plainText = rawBytes,
      .answersFirst = false,
      .result = [&](base::Json result) { outcome = std::move(result); },
      .error = [&](int, const std::string& message) { outcome = base::Fail(message); },
  };
  // What the road throws ends this call only, and is caught here, on the thread that threw it: handed
  // through the future, it would be freed by whichever thread let it go last, ordered by counts that the
  // thread sanitizer cannot see. Its text stays in the log, as it may hold the call's arguments.
  const std::string name = toolName;
  try {
    co_await RunToolCall(*this, std::move(end), std::move(toolName), std::move(arguments),
                         std::move(sessionID));
    co_return outcome;
  } catch (...) {
    LogStdioCallException(logger, name);
  }
  co_return base::Fail("internal error");
}

base::Result<base::Json> Server::ExecuteToolForStdio(base::StopContext&, const std::string& toolName,
                                                     const base::Json& arguments,
                                                     const std::string& sessionID) {
  // The road catches what it throws; what starting it or its wait throws (no memory, a task dropped
  // unrun) ends this call only as well.
  try {
    // The stop context is not consulted: a call runs to the end of its waits.
    impl_->noteActivity();
    return asio::co_spawn(impl_->ioc, impl_->executeToolForStdio(toolName, arguments, sessionID),
                          asio::use_future)
        .get();
  } catch (...) {
    LogStdioCallException(impl_->logger, toolName);
  }
  return base::Fail("internal error");
}

}  // namespace corvane::bridge
