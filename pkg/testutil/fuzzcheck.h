// FuzzCheck ends a fuzz run at a broken property: libFuzzer takes the abort
// as a crash and keeps the input that caused it.
#pragma once

#include <cstdlib>

namespace testutil {

inline void FuzzCheck(bool ok) {
  if (!ok) std::abort();
}

}  // namespace testutil
