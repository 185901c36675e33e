// Must not compile with -Wthread-safety -Werror=thread-safety: a field
// guarded by a mutex is written without it. If this compiles, the lock
// annotations have stopped reaching the compiler and every check is void.
#include "pkg/base/mutex.h"

namespace {

class Counter {
 public:
  void Add() { ++count_; }

 private:
  base::Mutex mu_;
  int count_ GUARDED_BY(mu_) = 0;
};

}  // namespace

void ThreadSafetyProbe() { Counter().Add(); }
