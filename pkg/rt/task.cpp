#include "pkg/rt/task.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <optional>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "pkg/base/log.h"
#include "pkg/panichandler/panichandler.h"

namespace rt {
namespace {

// Idle pool threads beyond this many exit at once instead of waiting.
constexpr size_t kMaxIdleThreads = 256;
constexpr Duration kDefaultIdleTimeout = std::chrono::seconds(10);
// A worker that has just finished a task looks for the next one this long
// before it sleeps: under a stream of short requests the next Go() then
// finds it awake, and the hand-over costs no wake-up. At most
// kMaxIdleSpinners spin at once, so a quiet pool burns nothing and a busy
// one no more than that many cores for that long.
constexpr auto kIdleSpin = std::chrono::microseconds(50);
constexpr int kMaxIdleSpinners = 2;

struct Job {
  std::string name;
  Func fn;
};

int64_t CurrentTid() { return static_cast<int64_t>(::syscall(SYS_gettid)); }

// One pool thread. Shared with the pool so that a Go() handing it a job may
// still be notifying it while the thread runs that job, ends and exits.
//
// A job is handed over under the worker's own lock, not the pool's, so a
// waking worker never contends with every other Go() for the pool lock, and
// starting a task costs no pool bookkeeping beyond taking an idle worker.
struct Worker {
  const int64_t tid = CurrentTid();
  std::mutex mu;  // leaf; taken after Pool::mu when both are held
  std::condition_variable cv;
  std::optional<Job> job;  // guarded by mu: handed over by Go
  std::atomic<bool> handed{false};  // job is set; readable without mu while spinning
  // The task running now, for DescribeTasks; guarded by mu.
  uint64_t taskId = 0;  // 0: none
  const std::string* taskName = nullptr;
  TimePoint taskStart;
};

// Lock order: Pool::mu, then a Worker::mu; tasks run and log with neither held.
struct Pool {
  std::mutex mu;
  std::vector<std::shared_ptr<Worker>> idle;  // most recently idle last: reused first, so the others age out
  std::vector<Worker*> all;                   // every live pool thread, busy or idle
  size_t threads = 0;
  std::deque<Job> backlog;  // only when the system refused a thread
  std::atomic<int64_t> idleTimeoutNs{std::chrono::nanoseconds(kDefaultIdleTimeout).count()};
  std::atomic<uint64_t> nextTaskId{1};
  std::atomic<int> spinners{0};
};

Pool& ThePool() {
  static Pool* pool = new Pool();  // never destroyed: tasks may still run during exit
  return *pool;
}

thread_local std::string currentTaskName;

// Runs one job; returns with pool.mu held and the job no longer listed, so
// the worker goes idle in the same critical section and a Go() that follows
// the task's last action finds it.
std::unique_lock<std::mutex> RunJob(Pool& pool, Worker& self, Job& job) {
  {
    std::lock_guard<std::mutex> lock(self.mu);
    self.taskId = pool.nextTaskId.fetch_add(1, std::memory_order_relaxed);
    self.taskName = &job.name;
    self.taskStart = std::chrono::steady_clock::now();
  }
  currentTaskName = job.name;
  (void)panichandler::Guard(job.name, job.fn);
  job.fn = Func();  // the task's captures die with the task, not with the next one
  currentTaskName.clear();
  std::unique_lock<std::mutex> lock(pool.mu);
  {
    std::lock_guard<std::mutex> wlock(self.mu);
    self.taskId = 0;
    self.taskName = nullptr;
  }
  return lock;
}

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Bounded: returns after kIdleSpin at the latest, or at once when enough
// other workers spin already.
void SpinForJob(Pool& pool, Worker& self, TimePoint since) {
  static const bool multicore = std::thread::hardware_concurrency() > 1;
  if (!multicore || pool.spinners.fetch_add(1, std::memory_order_relaxed) >= kMaxIdleSpinners) {
    if (multicore) pool.spinners.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  const TimePoint until = since + kIdleSpin;
  for (int i = 0; !self.handed.load(std::memory_order_acquire); ++i) {
    CpuRelax();
    if (i % 64 == 63 && std::chrono::steady_clock::now() >= until) break;
  }
  pool.spinners.fetch_sub(1, std::memory_order_relaxed);
}

// Waits (pool.mu released) for a job handed over by Go; false when the idle
// time-out passed first and the worker has left the idle list, with pool.mu
// held again in both cases.
bool WaitForJob(Pool& pool, const std::shared_ptr<Worker>& self, std::unique_lock<std::mutex>& poolLock,
                Job& job) {
  pool.idle.push_back(self);
  poolLock.unlock();
  const TimePoint idleSince = std::chrono::steady_clock::now();
  SpinForJob(pool, *self, idleSince);
  std::unique_lock<std::mutex> lock(self->mu);
  while (!self->job) {
    // Re-read on every wake-up: SetPoolIdleTimeout wakes idle threads.
    const TimePoint giveUp =
        idleSince + std::chrono::nanoseconds(pool.idleTimeoutNs.load(std::memory_order_relaxed));
    if (std::chrono::steady_clock::now() >= giveUp) {
      lock.unlock();
      poolLock.lock();
      auto it = std::find(pool.idle.begin(), pool.idle.end(), self);
      if (it != pool.idle.end()) {
        pool.idle.erase(it);
        return false;
      }
      // A Go() has taken this worker off the idle list: its job is on the way.
      poolLock.unlock();
      lock.lock();
      self->cv.wait(lock, [&] { return self->job.has_value(); });
      break;
    }
    self->cv.wait_until(lock, giveUp);
  }
  job = std::move(*self->job);
  self->job.reset();
  self->handed.store(false, std::memory_order_relaxed);
  lock.unlock();
  poolLock.lock();
  return true;
}

void WorkerMain(std::unique_ptr<Job> first) {
  Pool& pool = ThePool();
  auto self = std::make_shared<Worker>();
  {
    std::lock_guard<std::mutex> lock(pool.mu);
    pool.all.push_back(self.get());
  }
  Job job = std::move(*first);
  first.reset();
  for (;;) {
    std::unique_lock<std::mutex> lock = RunJob(pool, *self, job);
    if (!pool.backlog.empty()) {
      job = std::move(pool.backlog.front());
      pool.backlog.pop_front();
      continue;
    }
    if (pool.idle.size() >= kMaxIdleThreads || !WaitForJob(pool, self, lock, job)) {
      std::erase(pool.all, self.get());
      --pool.threads;
      return;
    }
  }
}

}  // namespace

void Go(std::string name, Func fn) {
  Pool& pool = ThePool();
  std::shared_ptr<Worker> w;
  {
    std::lock_guard<std::mutex> lock(pool.mu);
    if (!pool.idle.empty()) {
      w = std::move(pool.idle.back());
      pool.idle.pop_back();
    } else {
      ++pool.threads;
    }
  }
  if (w) {
    {
      std::lock_guard<std::mutex> lock(w->mu);
      w->job.emplace(Job{std::move(name), std::move(fn)});
      w->handed.store(true, std::memory_order_release);
    }
    w->cv.notify_one();  // w is held: the worker cannot be gone yet
    return;
  }
  auto job = std::make_unique<Job>(Job{std::move(name), std::move(fn)});
  Job* raw = job.get();
  try {
    std::thread t([raw] { WorkerMain(std::unique_ptr<Job>(raw)); });
    job.release();  // the thread owns it now
    t.detach();
  } catch (const std::system_error& e) {
    // The system refused a thread: the next pool thread to come free takes it.
    std::string taskName = job->name;
    {
      std::lock_guard<std::mutex> lock(pool.mu);
      --pool.threads;
      pool.backlog.push_back(std::move(*job));
    }
    base::Logf("rt: cannot start a thread for task {} ({}); it waits for a free one", taskName, e.what());
  }
}

std::string DescribeTasks() {
  Pool& pool = ThePool();
  TimePoint now = std::chrono::steady_clock::now();
  struct Line {
    uint64_t id;
    int64_t tid;
    std::string name;
    TimePoint start;
  };
  std::vector<Line> lines;
  std::string out;
  std::lock_guard<std::mutex> lock(pool.mu);
  for (Worker* w : pool.all) {
    std::lock_guard<std::mutex> wlock(w->mu);
    if (w->taskId != 0) lines.push_back(Line{w->taskId, w->tid, *w->taskName, w->taskStart});
  }
  std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.id < b.id; });
  for (const Line& l : lines) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - l.start).count();
    out += fmt::format("task {} [tid {}] {} (running {}s)\n", l.id, l.tid, l.name, secs);
  }
  for (const Job& job : pool.backlog) out += fmt::format("task waiting for a thread: {}\n", job.name);
  return out;
}

std::string_view CurrentTaskName() { return currentTaskName; }

PoolStats GetPoolStats() {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> lock(pool.mu);
  size_t tasks = 0;
  for (Worker* w : pool.all) {
    std::lock_guard<std::mutex> wlock(w->mu);
    if (w->taskId != 0) ++tasks;
  }
  return PoolStats{pool.threads, pool.idle.size(), tasks};
}

void SetPoolIdleTimeout(Duration timeout) {
  Pool& pool = ThePool();
  pool.idleTimeoutNs.store(std::chrono::nanoseconds(std::max(timeout, Duration::zero())).count(),
                             std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(pool.mu);
  for (const std::shared_ptr<Worker>& w : pool.idle) {
    { std::lock_guard<std::mutex> wlock(w->mu); }  // a worker is either waiting or sees the new value
    w->cv.notify_one();
  }
}

void WaitGroup::Add(int64_t delta) {
  std::lock_guard<std::mutex> lock(mu_);
  if (count_ + delta < 0) base::Panic("rt::WaitGroup: negative counter");
  count_ += delta;
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return count_ == 0; });
}

bool WaitGroup::WaitFor(Duration timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return count_ == 0; });
}

}  // namespace rt
