/*
 * Gives freed heap memory back from a timer callback that schedules its own successor until the
 * endpoint is gone or done.
 */
#include "pkg/kuvrpc/kuvremote/heaptrim.h"

#include <malloc.h>

namespace kuvremote {

bool TrimHeapIfFree(size_t minFree) {
  const struct mallinfo2 info = ::mallinfo2();
  if (info.fordblks < minFree) return false;
  (void)::malloc_trim(0);
  return true;
}

namespace {

void scheduleTrim(std::weak_ptr<kuvutil::KuvRpc> endpoint, rt::Timers& timers) {
  timers.Schedule(kHeapTrimInterval, [endpoint = std::move(endpoint), &timers]() mutable {
    std::shared_ptr<kuvutil::KuvRpc> rpc = endpoint.lock();
    // The timer holds only a weak pointer, so it never prolongs the endpoint's life; stopping here
    // ends the chain.
    if (!rpc || rpc->IsServerDone()) return;
    (void)TrimHeapIfFree();
    scheduleTrim(std::move(endpoint), timers);
  });
}

}  // namespace

void RunHeapTrimmer(const std::shared_ptr<kuvutil::KuvRpc>& endpoint) { scheduleTrim(endpoint, endpoint->LoopTimers()); }

}  // namespace kuvremote
