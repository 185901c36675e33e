#include "pkg/kuvrpc/kuvremote/readypoller.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/scopeexit.h"
#include "pkg/kuvutil/linkloop.h"
#include "pkg/rt/task.h"
#include "pkg/testutil/waituntil.h"

namespace kuvremote {
namespace {

using namespace std::chrono_literals;

// The poller's watches are carried by the event loop it is given, with no
// task of their own; without a loop they get one. Either way a watch runs
// once, when its descriptor is readable.
TEST(ReadyPollerTest, WatchesRunOnTheGivenLoopOrOnATaskOfTheirOwn) {
  struct Case {
    const char* name;
    bool withLoop;
  };
  for (const Case& c : {Case{"on the loop", true}, Case{"on a task", false}}) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<kuvutil::LinkLoop> loop;
    if (c.withLoop) {
      auto started = kuvutil::LinkLoop::Start("poller");
      ASSERT_TRUE(started);
      loop = std::move(*started);
    }
    base::ScopeExit stopLoop([&] {
      if (loop) loop->Stop();
    });
    // Lives for the process, held from a global so it is no leak: a
    // poller's task, once started, never ends.
    static auto* const kept = new std::vector<ReadyPoller*>;
    auto* poller = new ReadyPoller(loop ? std::function([loop] { return loop; }) : nullptr);
    kept->push_back(poller);
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    base::ScopeExit closePipe([&] {
      ::close(p[0]);
      ::close(p[1]);
    });
    const bool taskBefore = rt::DescribeTasks().find("ReadyPoller") != std::string::npos;
    std::atomic<int> runs{0};
    auto id = poller->Watch(p[0], [&runs] { ++runs; });
    ASSERT_TRUE(id);
    ASSERT_EQ(::write(p[1], "x", 1), 1);
    ASSERT_TRUE(testutil::WaitUntil([&] { return runs.load() == 1; }, 20s, "the watch to run"));
    EXPECT_EQ(poller->Watching(), 0u);
    const bool taskNow = rt::DescribeTasks().find("ReadyPoller") != std::string::npos;
    if (c.withLoop) {
      EXPECT_EQ(taskNow, taskBefore) << "a task of its own beside the loop";
    } else {
      EXPECT_TRUE(taskNow);
    }
    EXPECT_EQ(runs.load(), 1);
  }
}

}  // namespace
}  // namespace kuvremote
