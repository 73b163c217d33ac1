#pragma once
// The row-value resolver: an in-page program that finds the value input in the row whose key text
// matches, marks it and answers a selector for it.
#include <string>
#include <string_view>
#include <tuple>

#include "base/json.hpp"

namespace corvane::bridge {

// Empty selectors take the defaults; keyText goes in unchanged.
std::string BuildRowValueInputResolverCode(std::string_view keyText, std::string_view rowSelector,
                                           std::string_view keySelector, std::string_view valueSelector);

struct RowValueResolverRequest {
  std::string keyText;
  std::string rowSelector;
  std::string keySelector;
  std::string valueSelector;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("keyText", &RowValueResolverRequest::keyText),
                      base::Field("rowSelector", &RowValueResolverRequest::rowSelector),
                      base::Field("keySelector", &RowValueResolverRequest::keySelector),
                      base::Field("valueSelector", &RowValueResolverRequest::valueSelector)};
  }
};

struct RowValueResolverAnswer {
  std::string code;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("code", &RowValueResolverAnswer::code)};
  }
};

RowValueResolverAnswer handleBuildRowValueResolver(const RowValueResolverRequest& req);

}  // namespace corvane::bridge
