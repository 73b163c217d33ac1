#pragma once
// HTTP requests and answers as plain values, and the endpoint contract of the "/api/" routes.
// Nothing here knows the transport: handlers are plain functions from a request to an answer.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.hpp"

namespace corvane::bridge {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string rawQuery;
  std::vector<Header> headers;
  std::string body;  // as much of the body as the route's contract reads
  std::string remoteAddress;

  // The first header of that name (case-insensitive), or empty.
  std::string header(std::string_view name) const;
  std::string_view headerView(std::string_view name) const;  // the same, valid while the request is
  bool hasHeader(std::string_view name) const;
  // The first value of a query parameter, percent-decoded, or empty.
  std::string query(std::string_view key) const;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;

  void set(std::string_view name, std::string value);  // replaces any earlier value
  void remove(std::string_view name);
  std::string get(std::string_view name) const;
};

// How long the HTTP servers wait for a peer that sends nothing. These are the servers' own values; tests
// shorten them.
struct HttpTimeouts {
  std::chrono::milliseconds head{30000};   // from a request's first byte to the end of its head
  std::chrono::milliseconds idle{120000};  // a kept-alive connection waiting for its next request
  // A write to the peer (an answer, a stream's message) that moves no byte for this long ends the
  // connection. A stream with nothing to send is not writing.
  std::chrono::milliseconds write{60000};
};

// Plain-text error answer: status, text/plain, nosniff, the message and a line feed.
Response PlainError(int status, std::string_view message);
void SetPlainError(Response& r, int status, std::string_view message);  // keeps headers already set

// writeJSON: application/json, Access-Control-Allow-Origin "*", HTML-escaped compact JSON and a line
// feed. An encoding failure is only logged ("writeJSON encode error: %v") and the body stays empty.
Response JsonAnswer(int status, const base::Result<std::string>& encoded);
template <class T>
Response WriteJSON(int status, const T& value) {
  auto encoded = base::Encode(value);
  return JsonAnswer(status, encoded);
}
// The plain-encoder form: application/json only, no any-origin header.
Response PlainEncoderJSON(int status, const base::Result<std::string>& encoded);

enum class Contract {
  Standard,      // POST, body capped at 1 MiB, 400 {"error":"invalid request body"}
  LargeBody,     // as Standard with a 5 MiB cap
  UncappedPost,  // POST, body uncapped; the handler answers a bad body itself
  BodilessPost,  // POST, body never read
  Get,           // GET, body never read
  Open,          // any method, uncapped, 400 {"error": <decoder's message>}
  PlainEncoder,  // POST, uncapped, plain-text 400, JSON without the any-origin header
};

inline constexpr std::size_t kStandardBodyCap = 1048576;
inline constexpr std::size_t kLargeBodyCap = 5242880;
inline constexpr std::size_t kUncapped = static_cast<std::size_t>(-1);

std::size_t BodyCap(Contract c);  // 0 for the bodiless variants
bool MethodAllowed(Contract c, std::string_view method);

// The answer to a body that does not decode, by variant.
Response BadBody(Contract c, const base::Error& decodeError);

using ApiHandler = std::function<Response(const Request&)>;

struct ApiRoute {
  std::string_view path;
  Contract contract;
  ApiHandler handler;
  bool blocking = false;  // waits on the disk: runs off the network threads
};

// Marks a route whose handler reads or writes files.
inline ApiRoute Blocking(ApiRoute r) {
  r.blocking = true;
  return r;
}

namespace detail {
template <class F>
struct HandlerArg;
template <class R, class A>
struct HandlerArg<R (*)(A)> {
  using type = std::remove_cvref_t<A>;
  using result = R;
};
template <class R>
struct HandlerArg<R (*)()> {
  using type = void;
  using result = R;
};

template <class R>
Response Answer(Contract c, R&& value) {
  if constexpr (std::is_same_v<std::remove_cvref_t<R>, Response>) {
    return std::forward<R>(value);
  } else if (c == Contract::PlainEncoder) {
    return PlainEncoderJSON(200, base::Encode(value));
  } else {
    return WriteJSON(200, value);
  }
}
}  // namespace detail

// One line of the route table: the handler takes the decoded request record (or the raw Request, or
// nothing) and returns an answer value (written as the contract says) or a whole Response.
template <class R, class A>
ApiRoute Route(std::string_view path, Contract c, R (*fn)(A)) {
  using Arg = std::remove_cvref_t<A>;
  if constexpr (std::is_same_v<Arg, Request>) {
    return {path, c, [c, fn](const Request& r) { return detail::Answer(c, fn(r)); }};
  } else {
    return {path, c, [c, fn](const Request& r) {
              auto decoded = base::Decode<Arg>(r.body, {.cap = BodyCap(c)});
              if (!decoded) return BadBody(c, decoded.error());
              return detail::Answer(c, fn(*decoded));
            }};
  }
}
template <class R>
ApiRoute Route(std::string_view path, Contract c, R (*fn)()) {
  return {path, c, [c, fn](const Request&) { return detail::Answer(c, fn()); }};
}

// Every "/api/" route, in one table (routes.cpp).
const std::vector<ApiRoute>& ApiRoutes();

}  // namespace corvane::bridge
