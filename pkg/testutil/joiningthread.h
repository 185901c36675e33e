// JoiningThread is a thread a test starts, joined on every way out of the
// test's scope. A joinable std::thread alive when an ASSERT_ returns from the
// test ends the whole program (its destructor calls std::terminate); this
// one, going out of scope unjoined, first runs its release, which must make
// the body return (shut down the socket it reads, close the channel it sends
// on, open its gate), then joins. Join() joins at once, on the way out where
// the test has let the body end itself; the release is not run then.
//
//   base::UniqueFd ours(...), peer(...);
//   testutil::JoiningThread reader([&] { ReadAll(peer.get()); }, [&] { ::shutdown(ours.get(), SHUT_WR); });
//   ASSERT_TRUE(Send(ours.get()));  // a failure here shuts down, joins, then returns
//   reader.Join();
//
// Declare it after everything its body and release use, so it goes first.
// Not thread-safe: one thread (the test's) owns it.
#pragma once

#include <functional>
#include <thread>
#include <utility>

namespace testutil {

class JoiningThread {
 public:
  explicit JoiningThread(std::function<void()> body, std::function<void()> release = {})
      : release_(std::move(release)), thread_(std::move(body)) {}
  ~JoiningThread() {
    if (!thread_.joinable()) return;
    if (release_) release_();
    thread_.join();
  }
  JoiningThread(const JoiningThread&) = delete;
  JoiningThread& operator=(const JoiningThread&) = delete;

  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::function<void()> release_;
  std::thread thread_;
};

}  // namespace testutil
