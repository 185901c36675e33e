// Golden JSON checks for the record tests of every package.
//
// A case holds a value's compact JSON and the exact text it must be. Each
// check also decodes the expected text and writes it again (a round trip
// that must give the same text), and does the same with an undeclared key
// put in front, which must be ignored.
//
//   testutil::CheckGolden({testutil::G("empty", Record{}, R"({"name":""})")});
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/json/json.h"

namespace testutil {

struct Golden {
  std::string name;
  std::string got;
  std::string want;
  std::function<std::string(std::string_view)> reencode;
};

template <typename T>
Golden G(std::string name, const T& v, std::string want) {
  return {std::move(name), json::Marshal(v), std::move(want), [](std::string_view text) {
            auto r = json::Unmarshal<T>(text);
            return r ? json::Marshal(*r) : "error: " + r.error().message();
          }};
}

// obj (a JSON object's text) with a key no record declares put in front.
inline std::string WithUnknownKey(const std::string& obj) {
  std::string rest = obj.substr(1);
  return R"({"zz:unknown":[1,{"x":null,"y":"z"}])" + std::string(rest == "}" ? "" : ",") + rest;
}

inline void CheckGolden(const std::vector<Golden>& cases) {
  for (const Golden& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
    EXPECT_EQ(c.reencode(c.want), c.want);
    EXPECT_EQ(c.reencode(WithUnknownKey(c.want)), c.want);
  }
}

// The error text of decoding text as T, or "" when it decodes.
template <typename T>
std::string DecodeError(std::string_view text) {
  auto r = json::Unmarshal<T>(text);
  return r ? std::string() : r.error().message();
}

}  // namespace testutil
