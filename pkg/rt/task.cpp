#include "pkg/rt/task.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
// Finished jobs kept for reuse, so a steady stream of tasks allocates none.
constexpr size_t kMaxFreeJobs = 256;

// One task waiting in, or taken from, the pool's queue. Intrusive: the queue
// and the free list link jobs through next.
struct Job {
  TaskName name{""};
  Func fn;
  Job* next = nullptr;
};

int64_t CurrentTid() { return static_cast<int64_t>(::syscall(SYS_gettid)); }

// One pool thread. Its fields are guarded by Pool::mu (which the analysis
// cannot name from here, so they are not annotated). Shared with whoever
// wakes it, who notifies it after releasing the lock, when the thread may
// already have run a job, timed out and exited.
struct Worker {
  const int64_t tid = CurrentTid();
  base::CondVar cv;
  bool notified = false;  // taken off the idle list to look at the queue
  // The task running now, for DescribeTasks.
  uint64_t taskId = 0;  // 0: none
  const Job* task = nullptr;
  TimePoint taskStart;
};

// The invariant that keeps a blocked task from holding back a waiting one:
// while the queue holds a job, at least one thread is on its way to it
// (`coming`: woken or just started, and not yet at the queue), or a thread
// could not be started and the job waits for the next to come free. A
// thread that takes a job passes the wake on when jobs still wait, before it
// runs its own.
struct Pool {
  base::Mutex mu;  // guards everything below and every Worker's fields
  Job* head GUARDED_BY(mu) = nullptr;  // the queue, oldest first
  Job* tail GUARDED_BY(mu) = nullptr;
  size_t queued GUARDED_BY(mu) = 0;
  Job* free GUARDED_BY(mu) = nullptr;
  size_t freeCount GUARDED_BY(mu) = 0;
  // Most recently idle last: reused first, so the others age out.
  std::vector<std::shared_ptr<Worker>> idle GUARDED_BY(mu);
  std::vector<Worker*> all GUARDED_BY(mu);  // every live pool thread, busy or idle
  size_t threads GUARDED_BY(mu) = 0;
  size_t coming GUARDED_BY(mu) = 0;
  std::atomic<int64_t> idleTimeoutNs{std::chrono::nanoseconds(kDefaultIdleTimeout).count()};
  uint64_t nextTaskId GUARDED_BY(mu) = 1;
};

Pool& ThePool() {
  static Pool* pool = new Pool();  // never destroyed: tasks may still run during exit
  return *pool;
}

thread_local std::string_view currentTaskName;

void WorkerMain();

// What a caller holding pool.mu owes the queue: wakes an idle thread or
// starts one when jobs wait and none is coming. The thread is woken or
// started by Deliver, after the lock is released.
struct WakeOne {
  std::shared_ptr<Worker> wake;
  bool start = false;

  void Collect(Pool& pool) REQUIRES(pool.mu) {
    if (pool.queued == 0 || pool.coming > 0) return;
    ++pool.coming;
    if (!pool.idle.empty()) {
      wake = std::move(pool.idle.back());
      pool.idle.pop_back();
      wake->notified = true;
      return;
    }
    ++pool.threads;
    start = true;
  }

  void Deliver(Pool& pool) EXCLUDES(pool.mu) {
    if (wake) wake->cv.NotifyOne();
    if (!start) return;
    try {
      std::thread(WorkerMain).detach();
    } catch (const std::system_error& e) {
      std::string name;
      {
        base::MutexLock lock(pool.mu);
        --pool.threads;
        --pool.coming;
        if (pool.head != nullptr) name = std::string(pool.head->name.view());
      }
      // The jobs wait for the next pool thread to come free.
      base::Logf("rt: cannot start a thread for task {} ({}); it waits for a free one", name, e.what());
    }
  }
};

Job* PopJob(Pool& pool) REQUIRES(pool.mu) {
  Job* job = pool.head;
  pool.head = job->next;
  if (pool.head == nullptr) pool.tail = nullptr;
  job->next = nullptr;
  --pool.queued;
  return job;
}

void FreeJob(Pool& pool, Job* job) REQUIRES(pool.mu) {
  if (pool.freeCount >= kMaxFreeJobs) {
    delete job;
    return;
  }
  job->name = TaskName("");
  job->next = pool.free;
  pool.free = job;
  ++pool.freeCount;
}

void RunJob(Worker& self, Job& job) {
  currentTaskName = job.name.view();
  (void)panichandler::Guard(job.name.view(), job.fn);
  job.fn = Func();  // the task's captures die with the task, not with the next one
  currentTaskName = std::string_view();
}

void WorkerMain() {
  Pool& pool = ThePool();
  auto selfPtr = std::make_shared<Worker>();
  Worker& self = *selfPtr;
  base::MutexLock lock(pool.mu);
  pool.all.push_back(&self);
  bool coming = true;  // started to take a job
  for (;;) {
    if (coming) {
      --pool.coming;
      coming = false;
    }
    if (pool.head != nullptr) {
      Job* job = PopJob(pool);
      self.taskId = pool.nextTaskId++;
      self.task = job;
      self.taskStart = std::chrono::steady_clock::now();
      WakeOne next;
      next.Collect(pool);
      lock.Unlock();
      next.Deliver(pool);
      RunJob(self, *job);
      lock.Lock();
      self.taskId = 0;
      self.task = nullptr;
      FreeJob(pool, job);
      continue;
    }
    if (pool.idle.size() >= kMaxIdleThreads) break;
    pool.idle.push_back(selfPtr);
    const TimePoint idleSince = std::chrono::steady_clock::now();
    while (!self.notified) {
      // Re-read on every wake-up: SetPoolIdleTimeout wakes idle threads.
      const TimePoint giveUp =
          idleSince + std::chrono::nanoseconds(pool.idleTimeoutNs.load(std::memory_order_relaxed));
      if (std::chrono::steady_clock::now() >= giveUp) break;
      self.cv.WaitUntil(pool.mu, giveUp);
    }
    if (!self.notified) {  // timed out, still on the idle list
      std::erase(pool.idle, selfPtr);
      break;
    }
    self.notified = false;
    coming = true;
  }
  std::erase(pool.all, &self);
  --pool.threads;
}

}  // namespace

void Go(TaskName name, Func fn) {
  Pool& pool = ThePool();
  WakeOne wake;
  {
    base::MutexLock lock(pool.mu);
    Job* job = pool.free;
    if (job != nullptr) {
      pool.free = job->next;
      job->next = nullptr;
      --pool.freeCount;
    } else {
      job = new Job();
    }
    job->name = std::move(name);
    job->fn = std::move(fn);
    if (pool.tail != nullptr) {
      pool.tail->next = job;
    } else {
      pool.head = job;
    }
    pool.tail = job;
    ++pool.queued;
    wake.Collect(pool);
  }
  wake.Deliver(pool);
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
  base::MutexLock lock(pool.mu);
  for (Worker* w : pool.all) {
    if (w->taskId != 0) lines.push_back(Line{w->taskId, w->tid, std::string(w->task->name.view()), w->taskStart});
  }
  std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.id < b.id; });
  for (const Line& l : lines) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - l.start).count();
    out += fmt::format("task {} [tid {}] {} (running {}s)\n", l.id, l.tid, l.name, secs);
  }
  for (const Job* job = pool.head; job != nullptr; job = job->next) {
    out += fmt::format("task waiting for a thread: {}\n", job->name.view());
  }
  return out;
}

std::string_view CurrentTaskName() { return currentTaskName; }

PoolStats GetPoolStats() {
  Pool& pool = ThePool();
  base::MutexLock lock(pool.mu);
  size_t tasks = 0;
  for (Worker* w : pool.all) {
    if (w->taskId != 0) ++tasks;
  }
  return PoolStats{pool.threads, pool.idle.size(), tasks};
}

void SetPoolIdleTimeout(Duration timeout) {
  Pool& pool = ThePool();
  pool.idleTimeoutNs.store(std::chrono::nanoseconds(std::max(timeout, Duration::zero())).count(),
                           std::memory_order_relaxed);
  base::MutexLock lock(pool.mu);
  for (const std::shared_ptr<Worker>& w : pool.idle) w->cv.NotifyOne();
}

void WaitGroup::Add(int64_t delta) {
  base::MutexLock lock(mu_);
  if (count_ + delta < 0) base::Panic("rt::WaitGroup: negative counter");
  count_ += delta;
  if (count_ == 0) cv_.NotifyAll();
}

void WaitGroup::Wait() {
  base::MutexLock lock(mu_);
  cv_.Wait(mu_, [&]() REQUIRES(mu_) { return count_ == 0; });
}

bool WaitGroup::WaitFor(Duration timeout) {
  base::MutexLock lock(mu_);
  return cv_.WaitFor(mu_, timeout, [&]() REQUIRES(mu_) { return count_ == 0; });
}

}  // namespace rt
