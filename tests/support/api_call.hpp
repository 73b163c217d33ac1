#pragma once
// Calls an "/api/" route through the route table, with the checks the server makes before the
// handler: the method of the route's contract, and no body for the bodiless variants.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "bridge/http.hpp"

namespace corvane::test_support {

inline const bridge::ApiRoute* FindApiRoute(std::string_view path) {
  for (const auto& r : bridge::ApiRoutes())
    if (r.path == path) return &r;
  ADD_FAILURE() << "no route " << path;
  return nullptr;
}

inline void ExpectContract(std::string_view path, bridge::Contract want) {
  if (const bridge::ApiRoute* route = FindApiRoute(path)) {
    EXPECT_EQ(route->contract, want) << path;
  }
}

inline bridge::Response CallApiRoute(std::string_view path, std::string body, std::string method = "POST") {
  const bridge::ApiRoute* route = FindApiRoute(path);
  if (route == nullptr) return {};
  if (!bridge::MethodAllowed(route->contract, method)) return bridge::PlainError(405, "method not allowed");
  bridge::Request req;
  req.method = std::move(method);
  req.path = req.target = std::string(path);
  if (bridge::BodyCap(route->contract) != 0) req.body = std::move(body);
  return route->handler(req);
}

}  // namespace corvane::test_support
