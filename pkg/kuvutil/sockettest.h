// Test support (tests only, header-only): a peer on its own connection to a
// Unix-domain socket that writes and reads raw message lines, as a kuv client
// or another process would.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/kuvutil/rpcmessage.h"

namespace kuvutil::sockettest {

class LinePeer {
 public:
  // Connects to the socket at path; ok() tells whether that worked. Each
  // read gives up after wait.
  LinePeer(const std::string& path, std::chrono::milliseconds wait) : wait_(wait) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ok_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  // The same over fd, a connected socket it owns from then on.
  LinePeer(int fd, std::chrono::milliseconds wait) : wait_(wait), fd_(fd), ok_(fd >= 0) {}
  ~LinePeer() { Close(); }
  LinePeer(const LinePeer&) = delete;
  LinePeer& operator=(const LinePeer&) = delete;

  bool ok() const { return ok_; }
  int fd() const { return fd_; }

  // Writes line and its newline; a short write fails the test.
  void Send(std::string_view line) {
    std::string buf(line);
    buf.push_back('\n');
    std::string_view rest = buf;
    while (!rest.empty()) {
      ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        ADD_FAILURE() << "write to the socket failed: " << std::strerror(errno);
        return;
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }

  // The next line, without its newline; nullopt when nothing came within the
  // wait, or at the end of input.
  std::optional<std::string> Next() {
    for (;;) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait_.count())) <= 0) return std::nullopt;
      char tmp[4096];
      ssize_t n = ::read(fd_, tmp, sizeof(tmp));
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  // The next line as a message; nullopt as for Next(), or when it does not decode.
  std::optional<RpcMessage> NextMsg() {
    auto line = Next();
    if (!line) return std::nullopt;
    auto m = DecodeRpcMessage(*line);
    if (!m) return std::nullopt;
    return *m;
  }

  // The response to reqId, skipping everything before it.
  std::optional<RpcMessage> Response(std::string_view reqId) {
    while (auto line = Next()) {
      auto m = DecodeRpcMessage(*line);
      if (m && m->ResId == reqId) return *m;
    }
    return std::nullopt;
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::chrono::milliseconds wait_;
  int fd_ = -1;
  bool ok_ = false;
  std::string buf_;
};

}  // namespace kuvutil::sockettest
