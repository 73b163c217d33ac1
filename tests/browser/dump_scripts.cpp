// Test helper: answers a list of "/api/" calls through the real route table, so that the browser
// tests run exactly the plans and page scripts the core serves. Reads a JSON array of
// {"path", "method", "body"} on standard input and prints a JSON array of {"status", "body"}.
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "bridge/http.hpp"

namespace {

struct Call {
  std::string path;
  std::string method;
  std::string body;
  static constexpr auto jsonFields() {
    return std::tuple{corvane::base::Field("path", &Call::path),
                      corvane::base::Field("method", &Call::method),
                      corvane::base::Field("body", &Call::body)};
  }
};

struct Answer {
  std::int64_t status = 0;
  std::string body;
  static constexpr auto jsonFields() {
    return std::tuple{corvane::base::Field("status", &Answer::status),
                      corvane::base::Field("body", &Answer::body)};
  }
};

}  // namespace

int main() {
  using namespace corvane;
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto calls = base::Decode<std::vector<Call>>(input);
  if (!calls) {
    std::cerr << "dump_scripts: bad input: " << calls.error().message() << "\n";
    return 2;
  }
  std::vector<Answer> answers;
  for (const auto& c : *calls) {
    const bridge::ApiRoute* route = nullptr;
    for (const auto& r : bridge::ApiRoutes()) {
      if (r.path == c.path) route = &r;
    }
    if (route == nullptr) {
      answers.push_back({404, ""});
      continue;
    }
    if (!bridge::MethodAllowed(route->contract, c.method)) {
      answers.push_back({405, ""});
      continue;
    }
    bridge::Request req;
    req.method = c.method;
    req.path = c.path;
    req.target = c.path;
    req.body = c.body;
    auto resp = route->handler(req);
    answers.push_back({resp.status, resp.body});
  }
  auto out = base::Encode(answers);
  if (!out) {
    std::cerr << "dump_scripts: " << out.error().message() << "\n";
    return 2;
  }
  std::cout << *out << "\n";
  return 0;
}
