#include "pkg/rt/task.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "pkg/base/log.h"
#include "pkg/panichandler/panichandler.h"

namespace rt {
namespace {

// Idle pool threads beyond this many exit at once instead of waiting.
constexpr size_t kMaxIdleThreads = 32;
constexpr Duration kDefaultIdleTimeout = std::chrono::seconds(10);

struct Job {
  std::string name;
  Func fn;
};

// One pool thread's mailbox; lives on that thread's stack.
struct Worker {
  std::condition_variable cv;
  std::optional<Job> job;
};

struct TaskInfo {
  std::string name;
  int64_t tid;
  TimePoint start;
};

// Lock order: Pool::mu is a leaf; tasks run and log with it released.
struct Pool {
  std::mutex mu;
  std::vector<Worker*> idle;  // most recently idle last: reused first, so the others age out
  size_t threads = 0;
  std::deque<Job> backlog;  // only when the system refused a thread
  Duration idle_timeout = kDefaultIdleTimeout;
  std::map<uint64_t, TaskInfo> live;
  uint64_t next_task_id = 1;
};

Pool& ThePool() {
  static Pool* pool = new Pool();  // never destroyed: tasks may still run during exit
  return *pool;
}

thread_local std::string current_task_name;

int64_t CurrentTid() { return static_cast<int64_t>(::syscall(SYS_gettid)); }

// Runs one job; returns with pool.mu held and the job no longer listed, so
// the worker goes idle in the same critical section and a Go() that follows
// the task's last action finds it.
std::unique_lock<std::mutex> RunJob(Pool& pool, Job& job) {
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(pool.mu);
    id = pool.next_task_id++;
    pool.live.emplace(id, TaskInfo{job.name, CurrentTid(), std::chrono::steady_clock::now()});
  }
  current_task_name = job.name;
  (void)panichandler::Guard(job.name, job.fn);
  job.fn = Func();  // the task's captures die with the task, not with the next one
  current_task_name.clear();
  std::unique_lock<std::mutex> lock(pool.mu);
  pool.live.erase(id);
  return lock;
}

void WorkerMain(std::unique_ptr<Job> first) {
  Pool& pool = ThePool();
  Worker self;
  Job job = std::move(*first);
  first.reset();
  for (;;) {
    std::unique_lock<std::mutex> lock = RunJob(pool, job);
    if (!pool.backlog.empty()) {
      job = std::move(pool.backlog.front());
      pool.backlog.pop_front();
      continue;
    }
    if (pool.idle.size() >= kMaxIdleThreads) {
      --pool.threads;
      return;
    }
    pool.idle.push_back(&self);
    const TimePoint idle_since = std::chrono::steady_clock::now();
    while (!self.job) {
      // Re-read on every wake-up: SetPoolIdleTimeout wakes idle threads.
      const TimePoint give_up = idle_since + pool.idle_timeout;
      if (std::chrono::steady_clock::now() >= give_up) break;
      self.cv.wait_until(lock, give_up);
    }
    if (!self.job) {
      std::erase(pool.idle, &self);
      --pool.threads;
      return;
    }
    job = std::move(*self.job);
    self.job.reset();
  }
}

}  // namespace

void Go(std::string name, Func fn) {
  Pool& pool = ThePool();
  {
    std::unique_lock<std::mutex> lock(pool.mu);
    if (!pool.idle.empty()) {
      Worker* w = pool.idle.back();
      pool.idle.pop_back();
      w->job.emplace(Job{std::move(name), std::move(fn)});
      // Notify under the lock: once it is released, w may wake on its own,
      // run the job, go idle, time out and destroy its condition variable.
      w->cv.notify_one();
      return;
    }
    ++pool.threads;
  }
  auto job = std::make_unique<Job>(Job{std::move(name), std::move(fn)});
  Job* raw = job.get();
  try {
    std::thread t([raw] { WorkerMain(std::unique_ptr<Job>(raw)); });
    job.release();  // the thread owns it now
    t.detach();
  } catch (const std::system_error& e) {
    // The system refused a thread: the next pool thread to come free takes it.
    std::string task_name = job->name;
    {
      std::lock_guard<std::mutex> lock(pool.mu);
      --pool.threads;
      pool.backlog.push_back(std::move(*job));
    }
    base::Logf("rt: cannot start a thread for task {} ({}); it waits for a free one", task_name, e.what());
  }
}

std::string DescribeTasks() {
  Pool& pool = ThePool();
  TimePoint now = std::chrono::steady_clock::now();
  std::string out;
  std::lock_guard<std::mutex> lock(pool.mu);
  for (const auto& [id, info] : pool.live) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - info.start).count();
    out += fmt::format("task {} [tid {}] {} (running {}s)\n", id, info.tid, info.name, secs);
  }
  for (const Job& job : pool.backlog) out += fmt::format("task waiting for a thread: {}\n", job.name);
  return out;
}

std::string_view CurrentTaskName() { return current_task_name; }

PoolStats GetPoolStats() {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> lock(pool.mu);
  return PoolStats{pool.threads, pool.idle.size(), pool.live.size()};
}

void SetPoolIdleTimeout(Duration timeout) {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> lock(pool.mu);
  pool.idle_timeout = std::max(timeout, Duration::zero());
  for (Worker* w : pool.idle) w->cv.notify_one();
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
