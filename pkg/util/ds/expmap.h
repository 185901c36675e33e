// ExpMap<T>: a map from text keys to values, each with an expiry time,
// swept lazily.
//
//   static auto blocked = ds::MakeExpMap<bool>();
//   if (auto [flag, ok] = blocked->Get(resid); !ok) {
//     Log(...);
//     blocked->Set(resid, true, blocked->Now() + std::chrono::seconds(1));
//   }
//
// Contract:
// - Expiry time points are monotonic (rt::TimePoint) and read from the clock
//   given to MakeExpMap (rt::SystemClock() by default), which must outlive
//   the map. Compute expiries from Now() so a test clock governs them.
// - There is no delete, size or iteration: an entry lives from Set until the
//   first Get, on any key, at or after its expiry. Set never removes anything.
// - Thread-safe: every operation holds the map's own lock, which is a leaf
//   (the map can be used under any other lock). Nothing runs in the
//   background.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/base/mutex.h"
#include "pkg/rt/clock.h"

namespace ds {

template <typename T>
class ExpMap {
 public:
  struct expEntry {
    std::string Key;
    rt::TimePoint Exp;
  };
  struct expMapEntry {
    T Val;
    rt::TimePoint Exp;
  };

  explicit ExpMap(rt::Clock& clock) : clock_(clock) {}
  ExpMap(const ExpMap&) = delete;
  ExpMap& operator=(const ExpMap&) = delete;

  // -1 when a expires before b, 1 when after, 0 when at the same time.
  static int heapComparator(const expEntry& a, const expEntry& b) {
    if (a.Exp < b.Exp) return -1;
    if (a.Exp > b.Exp) return 1;
    return 0;
  }

  // Stores value under key until expiry, replacing any earlier entry.
  void Set(std::string_view key, T value, rt::TimePoint expiry) EXCLUDES(lock_) {
    base::MutexLock lock(lock_);
    auto it = m.find(std::string(key));
    bool pushRecord = it == m.end() || it->second.Exp != expiry;
    if (it == m.end()) {
      m.emplace(std::string(key), expMapEntry{std::move(value), expiry});
    } else {
      it->second = expMapEntry{std::move(value), expiry};
    }
    if (pushRecord) {
      expHeap.push_back(expEntry{std::string(key), expiry});
      std::push_heap(expHeap.begin(), expHeap.end(), HeapLess);
    }
  }

  // Sweeps what is due, then returns the key's value and true, or T{} and false.
  std::pair<T, bool> Get(std::string_view key) EXCLUDES(lock_) {
    base::MutexLock lock(lock_);
    expireItems_withLock();
    auto it = m.find(std::string(key));
    if (it == m.end()) return {T{}, false};
    return {it->second.Val, true};
  }

  // The map clock's current time.
  rt::TimePoint Now() const { return clock_.Now(); }

 private:
  friend struct ExpMapTestPeer;

  // std::*_heap keep the largest element on top; "largest" here is the
  // earliest expiry, so the heap is a min-heap by heapComparator.
  static bool HeapLess(const expEntry& a, const expEntry& b) { return heapComparator(a, b) > 0; }

  void expireItems_withLock() REQUIRES(lock_) {
    const rt::TimePoint now = clock_.Now();
    while (!expHeap.empty()) {
      const expEntry& top = expHeap.front();
      if (top.Exp > now) break;
      std::pop_heap(expHeap.begin(), expHeap.end(), HeapLess);
      expEntry due = std::move(expHeap.back());
      expHeap.pop_back();
      auto it = m.find(due.Key);
      if (it != m.end() && it->second.Exp <= now) m.erase(it);
    }
  }

  rt::Clock& clock_;
  base::Mutex lock_;
  std::vector<expEntry> expHeap GUARDED_BY(lock_);
  std::unordered_map<std::string, expMapEntry> m GUARDED_BY(lock_);
};

// An empty map on `clock`.
template <typename T>
std::unique_ptr<ExpMap<T>> MakeExpMap(rt::Clock& clock = rt::SystemClock()) {
  return std::make_unique<ExpMap<T>>(clock);
}

}  // namespace ds
