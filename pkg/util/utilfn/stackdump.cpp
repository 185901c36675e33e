// DumpTaskStacks: the live tasks and the stack of every thread of the
// process, for the SIGUSR1 dump (sigutil) and tests.
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/base/io.h"
#include "pkg/base/log.h"
#include "pkg/base/stack.h"
#include "pkg/panichandler/panichandler.h"
#include "pkg/rt/task.h"
#include "pkg/util/utilfn/utilfn.h"

namespace utilfn {
namespace {

// --- every thread's stack ------------------------------------------------------
//
// The dumping task asks each other thread of the process, with kStackSignal,
// to record its own stack into a slot of a fixed table; the handler only
// unwinds and stores addresses. Slots are claimed by a counter that only
// grows, so a handler that runs late (after its round gave up on it) writes
// a slot no later round reads while it writes.

constexpr size_t kMaxFrames = 64;
constexpr size_t kSlots = 4096;
constexpr auto kThreadStackWait = std::chrono::seconds(1);

struct StackSlot {
  std::atomic<uint64_t> round{0};  // the round whose stack is complete here
  pid_t tid = 0;
  int frames = 0;
  std::array<void*, kMaxFrames> pcs{};
};

std::array<StackSlot, kSlots> gSlots;
std::atomic<uint64_t> gNextSlot{0};
std::atomic<uint64_t> gRound{0};  // 0: no round is collecting
int gStackSignal = 0;

pid_t GetTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

extern "C" void OnStackSignal(int) {
  int savedErrno = errno;
  const uint64_t round = gRound.load(std::memory_order_acquire);
  if (round != 0) {
    StackSlot& slot = gSlots[gNextSlot.fetch_add(1) % kSlots];
    slot.round.store(0, std::memory_order_relaxed);
    slot.tid = GetTid();
    slot.frames = ::backtrace(slot.pcs.data(), static_cast<int>(kMaxFrames));
    slot.round.store(round, std::memory_order_release);
  }
  errno = savedErrno;
}

std::vector<pid_t> ThreadIds() {
  std::vector<pid_t> tids;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return tids;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long tid = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0' && tid > 0) tids.push_back(static_cast<pid_t>(tid));
  }
  ::closedir(d);
  return tids;
}

std::string ThreadName(pid_t tid) {
  std::string comm;
  base::UniqueFd fd(::open(fmt::format("/proc/self/task/{}/comm", tid).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return comm;
  char buf[64];
  ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n > 0) comm.assign(buf, static_cast<size_t>(n));
  while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0')) comm.pop_back();
  return comm;
}

// Stacks of every thread but the caller, each as "thread <tid> (<name>):"
// and its frames; a thread that does not answer within kThreadStackWait is
// listed without frames.
std::string OtherThreadStacks() {
  if (gStackSignal == 0) return "";
  static std::atomic<uint64_t> rounds{0};
  const uint64_t round = rounds.fetch_add(1) + 1;
  const uint64_t firstSlot = gNextSlot.load();
  gRound.store(round, std::memory_order_release);
  const pid_t self = GetTid();
  std::vector<pid_t> asked;
  for (pid_t tid : ThreadIds()) {
    if (tid == self) continue;
    if (::syscall(SYS_tgkill, ::getpid(), tid, gStackSignal) == 0) asked.push_back(tid);
  }
  std::vector<const StackSlot*> got;
  const auto giveUp = std::chrono::steady_clock::now() + kThreadStackWait;
  for (;;) {
    got.clear();
    const uint64_t last = gNextSlot.load();
    for (uint64_t i = firstSlot; i < last && i - firstSlot < kSlots; ++i) {
      const StackSlot& slot = gSlots[i % kSlots];
      if (slot.round.load(std::memory_order_acquire) == round) got.push_back(&slot);
    }
    if (got.size() >= asked.size() || std::chrono::steady_clock::now() >= giveUp) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  gRound.store(0, std::memory_order_release);
  std::string out;
  for (pid_t tid : asked) {
    const StackSlot* found = nullptr;
    for (const StackSlot* slot : got) {
      if (slot->tid == tid) found = slot;
    }
    out += fmt::format("\nthread {} ({}):\n", tid, ThreadName(tid));
    if (found == nullptr) {
      out += "  (no answer)\n";
      continue;
    }
    out += panichandler::FormatStack(std::vector<void*>(found->pcs.begin(), found->pcs.begin() + found->frames));
  }
  return out;
}

// Claims kStackSignal for the stack answers, once per process.
void InstallStackSignal() {
  // The first unwind loads what the unwinder needs; done here, not in a
  // signal handler.
  std::array<void*, 4> warm{};
  (void)::backtrace(warm.data(), static_cast<int>(warm.size()));
  const int sig = SIGRTMIN + 2;
  struct sigaction sa {};
  sa.sa_handler = OnStackSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (sigaction(sig, &sa, nullptr) != 0) {
    base::Logf("error installing the stack signal handler: {}", base::ErrnoText(errno));
    return;
  }
  gStackSignal = sig;
}

}  // namespace

void DumpTaskStacks(base::Writer& w) {
  static std::once_flag once;
  std::call_once(once, InstallStackSignal);
  std::string text = "tasks:\n";
  std::string tasks = rt::DescribeTasks();
  if (!tasks.empty() && tasks.back() != '\n') tasks.push_back('\n');
  text += tasks.empty() ? "(none)\n" : tasks;
  text += fmt::format("\nthread {} ({}, the dumping thread):\n", GetTid(), ThreadName(GetTid()));
  text += panichandler::FormatStack(base::CaptureStack());
  text += OtherThreadStacks();
  if (text.size() > kStackDumpBufferSize) text.resize(kStackDumpBufferSize);
  (void)w.Write(text);
}

}  // namespace utilfn
