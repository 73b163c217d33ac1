/*
 * Implements the request and response helpers and the per-contract rules. Header lookups fold
 * ASCII case and take the first match, and query values are split on "&" and percent-decoded on
 * demand. The answer builders set the content type and append a line feed. The contract functions
 * give each route variant its body cap, allowed method and bad-body answer, which Route applies
 * around a handler.
 */
#include "bridge/http.hpp"

#include "base/logger.hpp"

namespace corvane::bridge {

namespace {
bool EqualFold(std::string_view a, std::string_view b) { return base::detail::EqualFoldASCII(a, b); }

// Returns -1 for a non-hex character, which makes the caller keep the escape as literal text.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-component decoding: "+" is a blank, %XX a byte; a bad escape keeps the text as it is.
std::string QueryUnescape(std::string_view s) {
  if (s.find_first_of("+%") == std::string_view::npos) return std::string(s);  // the usual session id
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}
}  // namespace

std::string Request::header(std::string_view name) const { return std::string(headerView(name)); }

std::string_view Request::headerView(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return {};
}

// Unlike an empty header() result, this tells a header sent with an empty value from one not sent
// at all.
bool Request::hasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFold(h.name, name)) return true;
  }
  return false;
}

// The key of each "&"-separated part is decoded before it is compared, and the first match wins.
// For rawQuery "x=1&q=a%2Bb", query("q") gives "a+b". A key with no "=" yields an empty value, the
// same as an absent key.
std::string Request::query(std::string_view key) const {
  std::string_view q = rawQuery;
  while (!q.empty()) {
    std::size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    std::size_t eq = part.find('=');
    if (QueryUnescape(part.substr(0, eq)) == key) {
      return eq == std::string_view::npos ? std::string{} : QueryUnescape(part.substr(eq + 1));
    }
  }
  return {};
}

void Response::set(std::string_view name, std::string value) {
  // Removing first drops every case variant of the name, so one value remains and it moves to the
  // end of the list.
  remove(name);
  headers.push_back({std::string(name), std::move(value)});
}

void Response::remove(std::string_view name) {
  std::erase_if(headers, [&](const Header& h) { return EqualFold(h.name, name); });
}

std::string Response::get(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return {};
}

void SetPlainError(Response& r, int status, std::string_view message) {
  r.status = status;
  // An earlier Content-Length would describe the old body, not the message written here.
  r.remove("Content-Length");
  r.set("Content-Type", "text/plain; charset=utf-8");
  r.set("X-Content-Type-Options", "nosniff");
  r.body = std::string(message) + "\n";
}

Response PlainError(int status, std::string_view message) {
  Response r;
  SetPlainError(r, status, message);
  return r;
}

Response JsonAnswer(int status, const base::Result<std::string>& encoded) {
  Response r;
  r.status = status;
  r.set("Content-Type", "application/json");
  r.set("Access-Control-Allow-Origin", "*");
  if (encoded) {
    r.body = *encoded + "\n";
  } else {
    base::DefaultLogger().log("writeJSON encode error: " + encoded.error().message());
  }
  return r;
}

Response PlainEncoderJSON(int status, const base::Result<std::string>& encoded) {
  Response r;
  r.status = status;
  r.set("Content-Type", "application/json");
  // Unlike JsonAnswer, an encoding failure here is not logged; the body is simply left empty.
  if (encoded) r.body = *encoded + "\n";
  return r;
}

std::size_t BodyCap(Contract c) {
  switch (c) {
    case Contract::Standard: return kStandardBodyCap;
    case Contract::LargeBody: return kLargeBodyCap;
    case Contract::BodilessPost:
    case Contract::Get: return 0;
    case Contract::UncappedPost:
    case Contract::Open:
    case Contract::PlainEncoder: return kUncapped;
  }
  // Reached only for a value outside the enumeration, which is then treated as bodiless.
  return 0;
}

bool MethodAllowed(Contract c, std::string_view method) {
  if (c == Contract::Open) return true;
  // Method names compare exactly, so only "GET" passes; HEAD or a lower-case "get" is refused.
  if (c == Contract::Get) return method == "GET";
  return method == "POST";
}

Response BadBody(Contract c, const base::Error& decodeError) {
  switch (c) {
    // Only the Open contract passes the decoder's own message to the client; the others answer a
    // fixed text.
    case Contract::Open: return WriteJSON(400, base::Json{{"error", decodeError.message()}});
    case Contract::PlainEncoder: return PlainError(400, "invalid request body");
    default: return WriteJSON(400, base::Json{{"error", "invalid request body"}});
  }
}

}  // namespace corvane::bridge
