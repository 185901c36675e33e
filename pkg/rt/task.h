// Tasks: named units of work, each on a thread of its own from a shared pool.
//
//   rt::Go("KuvRouter:runLinkClientRecvLoop", [link] { RecvLoop(link); });
//
//   rt::WaitGroup wg;
//   wg.Add(2);
//   rt::Go("copy:a", [&] { CopyA(); wg.Done(); });
//   rt::Go("copy:b", [&] { CopyB(); wg.Done(); });
//   wg.Wait();
//
// Contract of Go:
// - Never blocks the caller and never queues a task behind another: a task
//   may block for ever without delaying any other. An idle pool thread is
//   reused when there is one, otherwise a new thread starts. Idle threads
//   wait a while for new work, then exit, so the thread count follows the
//   number of tasks running at once, not the number ever started.
// - fn runs under the panic guard with the task's name: a panic is logged
//   ("[panic] in <name>: ...", with the stack) and ends only that task.
// - While it runs, the task is listed by DescribeTasks() under its name.
// - Thread-safe; may be called from any thread, tasks included.
// - If the system refuses a new thread, the task waits for the next pool
//   thread to come free (logged once per occurrence); it is never dropped.
// - Cheap when the pool is busy: a worker that finishes a task takes the
//   next one waiting without being woken, and Go wakes (or starts) a thread
//   only when no thread is on its way to the waiting tasks already; each
//   thread that takes a task passes the wake on while tasks still wait.
//   Idle threads sleep; none spins.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/mutex.h"
#include "pkg/rt/clock.h"
#include "pkg/rt/func.h"

namespace rt {

// A task's name. A string literal is kept by reference (no copy, no
// allocation); any other text is copied into the name.
class TaskName {
 public:
  template <size_t N>
  TaskName(const char (&literal)[N]) : literal_(literal), size_(N - 1) {}  // NOLINT(google-explicit-constructor)
  TaskName(std::string name) : owned_(std::move(name)) {}                  // NOLINT(google-explicit-constructor)
  TaskName(std::string_view name) : owned_(name) {}                        // NOLINT(google-explicit-constructor)
  TaskName(const TaskName&) = delete;
  TaskName& operator=(const TaskName&) = delete;
  TaskName(TaskName&&) = default;
  TaskName& operator=(TaskName&&) = default;

  std::string_view view() const { return literal_ != nullptr ? std::string_view(literal_, size_) : owned_; }

 private:
  const char* literal_ = nullptr;
  size_t size_ = 0;
  std::string owned_;
};

void Go(TaskName name, Func fn);

// One line per live task, "task <id> [tid <thread id>] <name> (running <n>s)",
// in order of start. Empty when no task runs. Safe from any thread.
std::string DescribeTasks();

// The name of the task running on this thread; "" outside a task.
std::string_view CurrentTaskName();

struct PoolStats {
  size_t threads = 0;  // pool threads alive (busy or idle)
  size_t idle = 0;     // of them, waiting for work
  size_t tasks = 0;    // tasks running
};
PoolStats GetPoolStats();

// How long an idle pool thread waits for work before it exits (10 s by
// default). A tuning knob for tests and benchmarks.
void SetPoolIdleTimeout(Duration timeout);

// Counts outstanding work; Wait blocks until the count is back to zero.
// Add with a count that would go below zero panics ("rt::WaitGroup: negative
// counter"). Thread-safe.
class WaitGroup {
 public:
  void Add(int64_t delta = 1) EXCLUDES(mu_);
  void Done() EXCLUDES(mu_) { Add(-1); }
  void Wait() EXCLUDES(mu_);
  // True when the count reached zero within the (real) time-out.
  bool WaitFor(Duration timeout) EXCLUDES(mu_);

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  int64_t count_ GUARDED_BY(mu_) = 0;
};

}  // namespace rt
