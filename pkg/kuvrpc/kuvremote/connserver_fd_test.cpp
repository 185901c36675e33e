// The accept loop with the descriptor table full. Built only in the static
// release build: the sanitizer runtimes open files of their own (reports, the
// symbolizer) and misbehave when no descriptor can be made.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "pkg/kuvrpc/kuvremote/connserver.h"
#include "pkg/kuvutil/kuvrouter.h"
#include "pkg/testutil/linesocket.h"
#include "pkg/testutil/logcapture.h"
#include "pkg/testutil/tempdir.h"

namespace kuvremote {
namespace {

TEST(AcceptLoopTest, BacksOffWhenOutOfDescriptors) {
  testutil::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  auto router = kuvutil::NewKuvRouter();
  std::string path = dir / "l.sock";
  auto l = MakeRemoteUnixListener(path);
  ASSERT_TRUE(l);
  base::UniqueFd c = testutil::ConnectUnix(path);
  ASSERT_TRUE(c.valid()) << std::strerror(errno);

  // No new descriptor can be made: every accept fails with EMFILE.
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  int probe = ::dup(0);
  ASSERT_GE(probe, 0);
  ::close(probe);
  struct rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(probe);
  testutil::LogCapture capture;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  int backoffs = 0;
  AcceptLoop(l->get(), router, [&](rt::Duration d) {
    EXPECT_EQ(d, kAcceptBackoff);
    if (++backoffs == 3) {
      ::shutdown(l->get(), SHUT_RDWR);  // ends the loop
      ::setrlimit(RLIMIT_NOFILE, &old);
    }
  });
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(backoffs, 3);
  EXPECT_EQ(capture.Count("error accepting connection: accept: too many open files"), 3u);
  router->Close();
}

}  // namespace
}  // namespace kuvremote
