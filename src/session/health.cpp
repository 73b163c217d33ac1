/*
 * Turns the extension's raw signals into popup and onboarding values. Error messages are
 * lower-cased and trimmed, then matched against token lists. Posted settings and endpoints are
 * checked key by key against fixed tables. The session card is picked as one row of a table
 * indexed by case. Each function reads only its arguments and the constant tables here.
 */
#include "session/health.hpp"

#include <array>

#include "base/text.hpp"

namespace corvane::session {
namespace {

// These are lower-case substrings; a message that contains any of them, in any letter case, is
// classed as a missing host manifest.
constexpr std::array<std::string_view, 2> kMissingHostTokens = {"native messaging host not found",
                                                                "specified native messaging host not found"};
// Any message containing one of these, for example "HMAC mismatch", makes
// IsUnrecoverableSharedSecretError true.
constexpr std::array<std::string_view, 3> kSecretTroubleTokens = {"shared secret", "pairing secret", "hmac"};

struct SettingDefault {
  std::string_view key;
  bool value;
};
// Each key MergeSettings writes, paired with the value used when the posted entry is missing or is
// not a boolean.
constexpr std::array<SettingDefault, 6> kSettingDefaults = {{
    {"allowConnection", true},
    {"playSounds", true},
    {"showOverlay", true},
    {"keepControlTabOpen", true},
    {"allowStandaloneWindows", false},
    {"preserveTabsOnCleanup", false},
}};

constexpr std::array<std::string_view, 2> kWsSchemes = {"ws:", "wss:"};
constexpr std::array<std::string_view, 2> kHttpSchemes = {"http:", "https:"};
struct TransportKey {
  std::string_view key;
  std::span<const std::string_view> schemes;
};
// Each endpoint key is paired with the schemes its URL may start with: the websocket key takes ws
// or wss, and the other three take http or https.
constexpr std::array<TransportKey, 4> kTransportKeys = {{
    {"bridgeWsUrl", kWsSchemes},
    {"bridgeHealthUrl", kHttpSchemes},
    {"mcpSseUrl", kHttpSchemes},
    {"mcpMessagesUrl", kHttpSchemes},
}};

// Both classifiers look at the same normalised form of the message.
bool messageHasToken(std::string_view message, std::span<const std::string_view> tokens) {
  // Trimming and lower-casing first lets "  HMAC failed " match "hmac". A blank message matches
  // nothing.
  std::string normalized = base::ToLower(base::TrimSpace(message));
  return !normalized.empty() && IncludesAnyToken(normalized, tokens);
}

std::string textAt(const base::Json& object, std::string_view key) {
  // A non-object, a missing key or a non-string value gives empty text, which callers treat as
  // absent.
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// One row of the session summary card; the time and the health error are filled in where marked.
struct SessionRow {
  std::string_view state, tone, title, detail;
  // withTime copies the input's healthCheckedAt into lastVerifiedAt. reasonIsError takes the
  // input's healthError as the reason instead of the fixed reason text.
  bool withTime;
  bool reasonIsError;
  std::string_view reason, meta, source;
};

constexpr std::string_view kWaitLine = "Waiting for the session state from the local bridge health endpoint.";

// These values index kSessionRows, so a new case needs a row at the same position.
enum SessionCase {
  kPaused,
  kNeedsSetup,
  kRefreshing,
  kSignalPending,
  kHealthUnavailable,
  kDisconnected,
  kOffline
};
constexpr std::array<SessionRow, 7> kSessionRows = {{
    {"paused", "muted", "Control Paused",
     "Corvane is paused locally. Turn the connection back on to resume automation.", true, false,
     "connection-blocked",
     "The local bridge may still be running, but this extension will not attach while connection is paused.",
     "extension-settings"},
    {"needs-setup", "warning", "Needs Setup",
     "Open the Corvane install surface to install the local Corvane runtime.", false, false, "needs-setup",
     "", "extension-config"},
    {"refreshing", "warning", "Refreshing",
     "Reconnecting to the local bridge. Session status will update after the bridge health payload returns.",
     true, false, "", kWaitLine, "bridge-reconnect"},
    {"pending", "warning", "Session Signal Pending",
     "The bridge transport is connected, but the local health payload has not published the session state "
     "yet.",
     true, false, "", kWaitLine, "bridge-health-pending"},
    {"pending", "warning", "Health Signal Unavailable",
     "The bridge transport is connected, but the local health endpoint was not reachable to confirm the "
     "session "
     "state.",
     true, true, "", "Session state is withheld until the local bridge health endpoint responds.",
     "bridge-health-unreachable"},
    {"unknown", "muted", "Bridge Disconnected",
     "Local bridge is reachable, but the extension websocket is not connected yet.", true, true, "",
     "Session state will appear after the extension websocket reconnects.", "bridge-health"},
    {"unknown", "muted", "Bridge Offline",
     "Start the local Corvane bridge to restore automation and session status checks.", true, true, "",
     "No status payload is available while the local bridge is offline.", "bridge-health"},
}};

// Earlier checks win. A paused extension reads as paused even when connected, and connecting
// outranks connected. For example, allowed, configured, not connecting, connected and health
// unreachable give kHealthUnavailable.
SessionCase sessionCase(const SessionSummaryInput& in) {
  if (!in.allowed) return kPaused;
  if (!in.configured) return kNeedsSetup;
  if (in.connecting) return kRefreshing;
  if (in.connected) return in.healthReachable ? kSignalPending : kHealthUnavailable;
  return in.healthReachable ? kDisconnected : kOffline;
}

}  // namespace

// A case-sensitive substring search. Callers lower-case the text first, and the tokens are already
// lower case.
bool IncludesAnyToken(std::string_view text, std::span<const std::string_view> tokens) {
  for (auto token : tokens)
    if (text.find(token) != std::string_view::npos) return true;
  return false;
}

std::string ClassifyNativeMessagingFailure(std::string_view message) {
  // Every message that does not name a missing host, including an empty one, falls into the
  // registration-failed class.
  return messageHasToken(message, kMissingHostTokens) ? "missing-manifest"
                                                      : "native-messaging-registration-failed";
}

bool IsUnrecoverableSharedSecretError(std::string_view message) {
  return messageHasToken(message, kSecretTroubleTokens);
}

std::string NormalizeControlGroupLabel(std::string_view label) {
  // The label is split into words and rejoined with single blanks, so "  My   Tabs " becomes "My
  // Tabs".
  auto words = base::Fields(label);
  if (words.empty()) return "Control";
  return base::Join(words, " ");
}

// Only the six known keys are written, and other posted keys are dropped. A null or non-object
// payload yields all defaults.
base::Json MergeSettings(const base::Json& posted) {
  base::Json out = base::Json::object();
  for (const auto& d : kSettingDefaults) {
    bool value = d.value;
    if (posted.is_object()) {
      auto it = posted.find(d.key);
      if (it != posted.end() && it->is_boolean()) value = it->get<bool>();
    }
    out[std::string(d.key)] = value;
  }
  return out;
}

std::string NormalizeTransportURL(std::string_view url, std::span<const std::string_view> schemes) {
  std::string_view trimmed = base::TrimSpace(url);
  for (auto scheme : schemes) {
    if (trimmed.starts_with(scheme) && trimmed.substr(scheme.size()).starts_with("//"))
      return std::string(trimmed);
  }
  return {};
}

base::Json SanitizeCloudTransportEndpoints(const base::Json& posted) {
  if (!posted.is_object()) {
    return {{"ok", false}, {"error", "Cloud transport endpoints payload must be an object."}};
  }
  base::Json endpoints = base::Json::object();
  // All four keys must be valid. The first missing or bad URL rejects the whole payload, so a
  // partial endpoint set is never returned.
  for (const auto& k : kTransportKeys) {
    std::string url = NormalizeTransportURL(textAt(posted, k.key), k.schemes);
    if (url.empty()) {
      return {{"ok", false},
              {"error",
               "Cloud transport endpoints must include valid ws/wss and http/https URLs for bridgeWsUrl, "
               "bridgeHealthUrl, mcpSseUrl, and mcpMessagesUrl."}};
    }
    endpoints[std::string(k.key)] = std::move(url);
  }
  return {{"ok", true}, {"endpoints", std::move(endpoints)}};
}

base::Result<RuntimeArtifactTarget> ResolveRuntimeArtifactTarget(std::string_view platform,
                                                                 std::string_view architecture) {
  const std::string p = base::ToLower(platform);
  const std::string a = base::ToLower(architecture);
  RuntimeArtifactTarget t;
  // "darwin" is checked before "win" because "darwin" contains "win". Without this order, macOS
  // would resolve to Windows.
  if (base::Contains(p, "darwin")) {
    t.OS = "macos";
  } else if (base::Contains(p, "win")) {
    t.OS = "windows";
  } else if (base::Contains(p, "mac") || base::Contains(p, "os x")) {
    t.OS = "macos";
  } else {
    return base::Fail("Runtime helper install supports only Windows and macOS in this rollout wave.");
  }
  // Any architecture naming arm or aarch64 becomes arm64. Everything else, including an empty or
  // unknown value, becomes x64.
  t.Arch = base::Contains(a, "arm") || base::Contains(a, "aarch64") ? "arm64" : "x64";
  return t;
}

std::string HumanizeToken(std::string_view value, std::string_view fallback) {
  std::string_view trimmed = base::TrimSpace(value);
  if (trimmed.empty()) return fallback.empty() ? "Unknown" : std::string(fallback);
  std::string out;
  std::size_t i = 0;
  while (i < trimmed.size()) {
    // Words split at hyphens, underscores and blanks. Runs of separators make empty pieces that
    // are skipped, so "live__ping" still gives "Live Ping".
    std::size_t end = trimmed.find_first_of("-_ ", i);
    if (end == std::string_view::npos) end = trimmed.size();
    if (end > i) {
      std::string_view piece = trimmed.substr(i, end - i);
      std::size_t first = 0;
      // first receives the end of the piece's first character from DecodeRune. Only that character
      // goes through ToUpper, and the rest of the word keeps its case, so "mcpSse" gives "McpSse".
      base::DecodeRune(piece, 0, first);
      if (!out.empty()) out += ' ';
      out += base::ToUpper(piece.substr(0, first));
      out += piece.substr(first);
    }
    i = end + 1;
  }
  return out;
}

SessionSummaryOutput BuildSessionSummary(const SessionSummaryInput& in) {
  // The row is picked by index, so kSessionRows must stay in SessionCase order.
  const SessionRow& row = kSessionRows[sessionCase(in)];
  SessionSummaryOutput out;
  out.state = row.state;
  out.tone = row.tone;
  out.title = row.title;
  out.detail = row.detail;
  if (row.withTime) out.lastVerifiedAt = in.healthCheckedAt;
  // A fixed reason may be empty; the output marks reason, meta and lastVerifiedAt OmitEmpty.
  out.reason = row.reasonIsError ? in.healthError : std::string(row.reason);
  out.meta = row.meta;
  out.source = row.source;
  return out;
}

}  // namespace corvane::session
