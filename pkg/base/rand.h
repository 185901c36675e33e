// Secure random bytes from the kernel (getrandom(2)).
//
// The calls block only while the kernel's pool is not yet initialised (early
// boot). An error means the kernel refused: callers that cannot go on without
// randomness treat it as a programming error (panic), others return it.
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "pkg/base/result.h"

namespace base {

// Fills buf[0, n) with secure random bytes.
Result<> RandomFill(void* buf, size_t n);

// n secure random bytes.
Result<std::string> RandomBytes(size_t n);

Result<uint64_t> RandomUint64();

// A uniformly distributed value in [0, bound); bound must be > 0.
Result<uint64_t> RandomBelow(uint64_t bound);

}  // namespace base
