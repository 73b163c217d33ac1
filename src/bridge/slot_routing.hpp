#pragma once
// Stateless helpers for the extension's own slot bookkeeping, and the "/api/slot/" endpoints that
// serve them. None of them reads or writes the server's slot state.
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json.hpp"

namespace corvane::bridge {

// As withOptionalSessionRouting, except that "sessionId" receives the session id exactly as passed
// (blanks kept) whenever its trimmed form is not empty.
base::Json WithOptionalSessionRouting(const base::Json& payload, std::string_view sessionID,
                                      std::string_view ownerKey);

// The two MCP content items of a screenshot: the PNG data and a text naming the tab.
base::Json BuildScreenshotContent(std::string_view dataURL, std::string_view tabTitle,
                                  std::string_view tabURL);

// True when result is an object whose "error" text begins with "Unknown action:" in any case.
bool IsUnknownActionResult(const base::Json& result);

// {"slots": [...], "currentSlots": {...}} from the extension's posted slot maps.
base::Json BuildBridgeManagedSlotsSnapshot(const std::map<std::string, base::JsonObject>& slotsByName,
                                           const std::map<std::string, std::string>& currentSlotBySession);

// The key without a leading "session:" ("session:" alone gives the empty text); other keys, such
// as "owner:..." or "Session:...", unchanged.
std::string DenormalizeSlotSessionKey(std::string_view key);

struct SlotBuildScreenshotRequest {
  std::string dataUrl;
  std::string tabTitle;
  std::string tabUrl;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("dataUrl", &SlotBuildScreenshotRequest::dataUrl),
                      base::Field("tabTitle", &SlotBuildScreenshotRequest::tabTitle),
                      base::Field("tabUrl", &SlotBuildScreenshotRequest::tabUrl)};
  }
};

struct SlotRouteParamsRequest {
  base::JsonObject payload;
  std::string sessionId;
  std::string slotOwnerKey;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("payload", &SlotRouteParamsRequest::payload),
                      base::Field("sessionId", &SlotRouteParamsRequest::sessionId),
                      base::Field("slotOwnerKey", &SlotRouteParamsRequest::slotOwnerKey)};
  }
};

struct SlotSlotsSnapshotRequest {
  std::map<std::string, base::JsonObject> slotsByName;
  std::map<std::string, std::string> currentSlotBySession;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("slotsByName", &SlotSlotsSnapshotRequest::slotsByName),
                      base::Field("currentSlotBySession", &SlotSlotsSnapshotRequest::currentSlotBySession)};
  }
};

struct SlotDenormalizeKeyRequest {
  std::string key;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("key", &SlotDenormalizeKeyRequest::key)};
  }
};

struct SlotIsUnknownActionRequest {
  base::JsonObject result;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("result", &SlotIsUnknownActionRequest::result)};
  }
};

// "/api/slot/..." handlers (open contract).
base::Json handleSlotBuildScreenshot(const SlotBuildScreenshotRequest& req);
base::Json handleSlotRouteParams(const SlotRouteParamsRequest& req);
base::Json handleSlotSlotsSnapshot(const SlotSlotsSnapshotRequest& req);
base::Json handleSlotDenormalizeKey(const SlotDenormalizeKeyRequest& req);
base::Json handleSlotIsUnknownAction(const SlotIsUnknownActionRequest& req);

}  // namespace corvane::bridge
