// PanicText runs fn and returns the message of the panic it raised, or
// "<no panic>" when it returned normally (tests only).
//
//   EXPECT_EQ(testutil::PanicText([&] { Commit(ctx); }), "nothing to commit");
#pragma once

#include <functional>
#include <string>

#include "pkg/base/result.h"

namespace testutil {

inline std::string PanicText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const base::PanicException& e) {
    return e.what();
  }
  return "<no panic>";
}

}  // namespace testutil
