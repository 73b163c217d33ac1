#pragma once
// One kept-alive HTTP connection for posting many messages in a row, as MCP clients do; every
// request ends at its time-out. The answer is read by its Content-Length, so it never waits for
// the server to close the connection.
//
//   e2e::HttpPoster poster(port);
//   auto r = poster.post(stream->messagesPath(), {{"Authorization", "Bearer " + secret}}, body);
#include <chrono>
#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "e2e/support/mcp_client.hpp"

namespace corvane::e2e {

class HttpPoster {
 public:
  explicit HttpPoster(int port);
  ~HttpPoster();
  HttpPoster(const HttpPoster&) = delete;
  HttpPoster& operator=(const HttpPoster&) = delete;

  // Connects on first use and again after the server closed the connection.
  base::Result<HttpReply> post(std::string_view target, const HeaderList& headers, std::string_view body,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::e2e
