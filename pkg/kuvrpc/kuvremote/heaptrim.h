// The heap trimmer of a long-lived server: memory a burst of work freed goes
// back to the system once the burst is over, instead of staying with the
// process at its high-water mark. The allocator gives back only the free
// top of its heap by itself; the free pages between live blocks a burst
// leaves behind stay until they are trimmed.
//
// Every kHeapTrimInterval the trimmer looks at what the allocator holds free
// and trims the heap (malloc_trim) when that is kHeapTrimFreeBytes or more:
// a quiet server trims once after each burst, a busy one seldom (what it
// frees it soon uses again). The look runs on the endpoint's loop timers and
// costs no thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "pkg/kuvutil/kuvrpc.h"

namespace kuvremote {

inline constexpr auto kHeapTrimInterval = std::chrono::seconds(2);
inline constexpr size_t kHeapTrimFreeBytes = 4 << 20;

// Trims the heap when the allocator holds at least minFree bytes free;
// true when it did.
bool TrimHeapIfFree(size_t minFree = kHeapTrimFreeBytes);

// Runs TrimHeapIfFree every kHeapTrimInterval on the endpoint's loop timers
// for as long as the endpoint lives.
void RunHeapTrimmer(const std::shared_ptr<kuvutil::KuvRpc>& endpoint);

}  // namespace kuvremote
