// Turns: the callers that name one key go one at a time, in the order they
// asked, each waiting for its turn no longer than its own context allows.
//
//   rt::Turns reconnects;
//   auto turn = reconnects.Take(ctx, jobId);
//   if (!turn) return turn.error();  // the context ended first
//   ...                              // no other holder of jobId until turn goes
//
// Contract:
// - Take returns a Turn once every caller that asked before it under that
//   key has let its turn go or given up; keys are independent. A context
//   that ends first (or has ended) makes Take fail with its error and leaves
//   the queue as if it had never asked.
// - A Turn lets go when it is destroyed (or moved from into another that
//   is), from any thread. Taking a second turn of a key while holding one
//   of it waits for ever, as a second lock of a mutex would.
// - Waiting(key) is how many wait behind the holder of key (for tests).
// - Thread-safe. A key's record lives only while somebody holds or waits for
//   it. The Turns must outlive every Turn it gave out.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/mutex.h"
#include "pkg/base/result.h"
#include "pkg/rt/context.h"

namespace rt {

class Turns {
 public:
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& o) noexcept : owner_(o.owner_), key_(std::move(o.key_)), id_(o.id_) { o.owner_ = nullptr; }
    Turn& operator=(Turn&& o) noexcept;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { Release(); }
    // Lets the turn go now; idempotent.
    void Release();

   private:
    friend class Turns;
    Turn(Turns* owner, std::string key, uint64_t id) : owner_(owner), key_(std::move(key)), id_(id) {}
    Turns* owner_ = nullptr;
    std::string key_;
    uint64_t id_ = 0;
  };

  Turns() = default;
  Turns(const Turns&) = delete;
  Turns& operator=(const Turns&) = delete;

  base::Result<Turn> Take(const Context& ctx, std::string key);
  size_t Waiting(std::string_view key);

 private:
  struct State {
    base::Mutex mu;
    base::CondVar cv;
    uint64_t nextId GUARDED_BY(mu) = 0;
    // The queue of each key; its front holds the turn.
    std::map<std::string, std::deque<uint64_t>, std::less<>> queues GUARDED_BY(mu);
  };
  void release(const std::string& key, uint64_t id);
  // Shared with the contexts' callbacks, which may run after a Take ends.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace rt
