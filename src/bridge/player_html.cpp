/*
 * Builds the self-contained replay player page. The artifact must be an object with an "events"
 * array; it is written as HTML-safe JSON, the title is trimmed, cut and escaped, and the
 * generation time is formatted as RFC 3339. These values and the embedded style sheet and script
 * fill the template's {{title}}, {{style}}, {{generated}}, {{data}} and {{script}} slots in a
 * single pass. The two-argument overload reads the current clock, while the other takes a fixed
 * time. The HTTP handler answers 400 with the error text, or 200 with the page as UTF-8 HTML.
 */
#include "bridge/player_html.hpp"

#include "base/text.hpp"

namespace corvane::embedded {
extern const std::string_view player_html;
extern const std::string_view player_css;
extern const std::string_view player_js;
}  // namespace corvane::embedded

namespace corvane::bridge {
namespace {

constexpr std::string_view kDefaultTitle = "Corvane Replay Player";
constexpr std::size_t kMaxTitleBytes = 120;
constexpr std::string_view kNotAnArtifact = "artifact must be a replay artifact object with an events array";

// Escapes the five characters that can open markup or end a quoted attribute; for example `Tom &
// "Jerry"` becomes `Tom &amp; &#34;Jerry&#34;`.
std::string escapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// A placeholder name without its braces and the text that replaces it. Both are views, so they
// must outlive the fillPage call.
struct Slot {
  std::string_view name;
  std::string_view value;
};

// One pass over the page template: values are appended, never scanned again, so nothing inside the
// title or the artifact can be taken for a placeholder.
std::string fillPage(std::string_view page, std::initializer_list<Slot> slots) {
  std::string out;
  out.reserve(page.size() + 4096);
  std::size_t pos = 0;
  while (pos < page.size()) {
    std::size_t open = page.find("{{", pos);
    // Without another "{{", or without a closing "}}", the scan stops and the final append copies
    // the rest of the template unchanged.
    if (open == std::string_view::npos) break;
    std::size_t close = page.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    std::string_view name = page.substr(open + 2, close - open - 2);
    const Slot* slot = nullptr;
    for (const auto& s : slots) {
      // The loop does not stop at the first match, so with duplicate names the last slot wins.
      if (s.name == name) slot = &s;
    }
    out.append(page.substr(pos, open - pos));
    if (slot != nullptr) {
      out.append(slot->value);
    } else {
      // A name with no slot is copied back with its braces, so "{{other}}" stays in the page.
      out.append(page.substr(open, close + 2 - open));
    }
    pos = close + 2;
  }
  out.append(page.substr(pos));
  return out;
}

}  // namespace

std::string toPlayerTitle(std::string_view title) {
  std::string_view t = base::TrimSpace(title);
  // An empty or whitespace-only title gives the default.
  if (t.empty()) return std::string(kDefaultTitle);
  return std::string(base::CutBytes(t, kMaxTitleBytes));
}

base::Result<std::string> toHTMLSafeJSON(const base::Json& value) {
  return base::Write(value, {.escapeHTML = true});
}

base::Result<std::string> GenerateReplayPlayerHTML(const base::Json& artifact, std::string_view title) {
  return GenerateReplayPlayerHTML(artifact, title, base::Now());
}

base::Result<std::string> GenerateReplayPlayerHTML(const base::Json& artifact, std::string_view title,
                                                   base::SystemTime generatedAt) {
  if (!artifact.is_object()) return base::Fail(std::string(kNotAnArtifact));
  auto events = artifact.find("events");
  if (events == artifact.end() || !events->is_array()) return base::Fail(std::string(kNotAnArtifact));
  auto data = toHTMLSafeJSON(artifact);
  if (!data) return std::unexpected(data.error());
  // The title is trimmed and cut before escaping, so the 120-byte limit applies to the raw text
  // and the escaped title can be longer.
  const std::string safeTitle = escapeHTML(toPlayerTitle(title));
  const std::string generated = base::FormatRFC3339(generatedAt);
  return fillPage(embedded::player_html, {{"title", safeTitle},
                                          {"style", embedded::player_css},
                                          {"generated", generated},
                                          {"data", *data},
                                          {"script", embedded::player_js}});
}

Response handleReplayPlayerHTML(const ReplayPlayerHTMLRequest& request) {
  auto page = GenerateReplayPlayerHTML(request.artifact.value, request.title);
  if (!page) return WriteJSON(400, base::Json{{"error", page.error().message()}});
  Response r;
  r.status = 200;
  r.set("Content-Type", "text/html; charset=utf-8");
  r.body = std::move(*page);
  return r;
}

}  // namespace corvane::bridge
