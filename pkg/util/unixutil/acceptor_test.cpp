#include "pkg/util/unixutil/acceptor.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pkg/testutil/linesocket.h"
#include "pkg/util/unixutil/admission.h"
#include "pkg/testutil/tempdir.h"

namespace unixutil {
namespace {

using namespace std::chrono_literals;

base::UniqueFd Listen(const std::string& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(fd.get(), kListenBacklog) != 0) {
    return base::UniqueFd();
  }
  return fd;
}

// Each pass takes its share of the queue, and no more: the rest waits for the
// next pass, however many are queued; peers gone before accept are closed
// there, counted against no pass's share, and never handed on.
TEST(AcceptorTest, PassTakesItsShareAndClosesPeersGoneBeforeAccept) {
  struct Case {
    const char* name;
    int live;
    int gone;  // connected and closed before the first pass
    std::vector<int> wantPerPass;
  };
  const Case kCases[] = {
      {"fewer than a pass", 3, 0, {3, 0}},
      {"more than a pass", kMaxAcceptsPerPass + 5, 0, {kMaxAcceptsPerPass, 5, 0}},
      {"gone peers take no share", kMaxAcceptsPerPass, 40, {kMaxAcceptsPerPass, 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const std::string path = dir / "l.sock";
    base::UniqueFd l = Listen(path);
    ASSERT_TRUE(l.valid()) << std::strerror(errno);
    std::vector<base::UniqueFd> peers;
    // The gone ones first: a pass meets them before any live one.
    for (int i = 0; i < c.gone; ++i) ASSERT_TRUE(testutil::ConnectUnix(path).valid());
    for (int i = 0; i < c.live; ++i) {
      peers.push_back(testutil::ConnectUnix(path));
      ASSERT_TRUE(peers.back().valid());
    }
    rt::ManualClock clock;
    Acceptor acceptor(l.get(), clock);
    std::vector<int> got;
    for (size_t pass = 0; pass < c.wantPerPass.size(); ++pass) {
      int n = 0;
      EXPECT_EQ(acceptor.Pass([&](base::UniqueFd conn) {
        EXPECT_TRUE(conn.valid());
        EXPECT_FALSE(SocketHungUp(conn.get()));
        ++n;
      }),
                Acceptor::Outcome::kDrained);
      got.push_back(n);
    }
    EXPECT_EQ(got, c.wantPerPass);
  }
}

// A listener that is not one ends accepting, for good.
TEST(AcceptorTest, ListenerFailureEndsAccepting) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  base::UniqueFd a(fds[0]), b(fds[1]);
  rt::ManualClock clock;
  Acceptor acceptor(a.get(), clock);
  auto none = [](base::UniqueFd) { ADD_FAILURE(); };
  EXPECT_EQ(acceptor.Pass(none), Acceptor::Outcome::kEnded);
  EXPECT_TRUE(acceptor.Ended());
  EXPECT_FALSE(acceptor.Ready());
  EXPECT_EQ(acceptor.Pass(none), Acceptor::Outcome::kEnded);
}

}  // namespace
}  // namespace unixutil
