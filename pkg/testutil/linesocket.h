// Test peers on stream sockets: a connection to a Unix-domain socket, and a
// peer on one that writes and reads one message per line, as a client or
// another process would.
//
//   testutil::LineSocket peer(dir / "s.sock", std::chrono::seconds(20));
//   ASSERT_TRUE(peer.ok());
//   peer.Send(R"({"command":"ping"})");
//   EXPECT_EQ(peer.Next(), R"({"ok":true})");
//
// Thread safety: one thread drives a LineSocket.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/io.h"

namespace testutil {

// A close-on-exec stream socket connected to the Unix-domain socket at path;
// invalid (errno set) when it does not connect or path is too long for an
// address.
base::UniqueFd ConnectUnix(const std::string& path);

class LineSocket {
 public:
  // Connects to the socket at path; ok() tells whether that worked. Each
  // line read gives up after wait.
  LineSocket(const std::string& path, std::chrono::milliseconds wait);
  // The same over fd, a connected socket it owns from then on.
  LineSocket(int fd, std::chrono::milliseconds wait);
  LineSocket(const LineSocket&) = delete;
  LineSocket& operator=(const LineSocket&) = delete;

  bool ok() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

  // Writes line and its newline; a short write fails the test.
  void Send(std::string_view line);
  // The next line, without its newline; nullopt when no whole line came
  // within the wait, or at the end of input (a last line without its newline
  // is dropped). Bytes after the line stay for the next call.
  std::optional<std::string> Next();
  void Close() { fd_.reset(); }

 private:
  std::chrono::milliseconds wait_;
  base::UniqueFd fd_;
  std::string buf_;
};

}  // namespace testutil
