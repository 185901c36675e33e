// Test support for the file commands: a connection server answering a host
// endpoint over channels, with its own home directory.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/kuvrpc/kuvclient/kuvclient.h"
#include "pkg/kuvrpc/kuvremote/fileenv.h"
#include "pkg/kuvrpc/kuvremote/kuvremote.h"
#include "pkg/kuvrpc/kuvremote/remotefile.h"
#include "pkg/kuvutil/kuvrpc.h"
#include "pkg/rt/task.h"
#include "pkg/testutil/tempdir.h"

namespace kuvremote::filetest {

inline constexpr auto kWait = std::chrono::seconds(20);

// What a server logs to its LogWriter.
class LogText : public base::Writer {
 public:
  base::Result<size_t> Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(data);
    return data.size();
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// The system's file calls, less what a test takes away: unnamed files (as
// on a file system without O_TMPFILE), no-replace renames (renameat2 then
// fails with EINVAL), or a close's success (the descriptor is closed, and
// closeError reported). Switched by the test while requests run.
class TestFileEnv final : public FileEnv {
 public:
  int OpenUnnamed(const std::string& dir, mode_t mode) const override {
    return unnamed.load() ? DefaultFileEnv().OpenUnnamed(dir, mode) : -EOPNOTSUPP;
  }
  int RenameNoReplace(const std::string& from, const std::string& to) const override {
    return noReplace.load() ? DefaultFileEnv().RenameNoReplace(from, to) : EINVAL;
  }
  int Close(int fd) const override {
    const int err = DefaultFileEnv().Close(fd);
    return err != 0 ? err : closeError.load();
  }

  std::atomic<bool> unnamed{true};
  std::atomic<bool> noReplace{true};
  std::atomic<int> closeError{0};
};

// Joins two endpoints: what one writes, the other reads. What reaches b
// comes in on router link SetLinkIntoB (0 by default), as a router in b's
// process would hand it over.
class Wire {
 public:
  Wire(std::shared_ptr<kuvutil::KuvRpc> a, std::shared_ptr<kuvutil::KuvRpc> b) : a_(a), b_(b) {
    Pump(a, b, &linkIntoB_);
    Pump(b, a, &linkIntoA_);
  }
  void SetLinkIntoB(baseds::LinkId link) { linkIntoB_.store(link); }
  ~Wire() {
    a_->InputCh->Close();
    b_->InputCh->Close();
    wg_.Wait();
  }

 private:
  void Pump(std::shared_ptr<kuvutil::KuvRpc> from, std::shared_ptr<kuvutil::KuvRpc> to,
            const std::atomic<baseds::LinkId>* link) {
    wg_.Add(1);
    rt::Go("filetest:pump", [this, from, to, link] {
      while (auto msg = from->OutputCh->Recv()) {
        if (to->InputCh->Send(baseds::RpcInputChType{std::move(*msg), link->load()}) == rt::ChanStatus::kClosed) break;
      }
      wg_.Done();
    });
  }
  std::shared_ptr<kuvutil::KuvRpc> a_, b_;
  std::atomic<baseds::LinkId> linkIntoA_{baseds::NoLinkId}, linkIntoB_{baseds::NoLinkId};
  rt::WaitGroup wg_;
};

class RemoteFileFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp_.path();
    ASSERT_FALSE(root.empty());
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    home = root + "/home";
    std::filesystem::create_directories(home);
    if (const char* old = std::getenv("HOME")) oldHome = old;
    ::setenv("HOME", home.c_str(), 1);
    oldUmask = ::umask(022);
    server = std::make_shared<ServerImpl>(fileEnv);
    server->LogWriter = log;
    host = kuvutil::MakeKuvRpc(kuvrpc::RpcContext{.RouteId = "vornsrv"}, nullptr, "host");
    conn = kuvutil::MakeKuvRpc(kuvrpc::RpcContext{.RouteId = "conn:test", .Conn = "test"}, server, "conn:test");
    wire = std::make_unique<Wire>(host, conn);
  }
  void TearDown() override {
    wire.reset();
    ::umask(oldUmask);
    if (oldHome) {
      ::setenv("HOME", oldHome->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  // The reply of command, decoded into T, or its error.
  template <typename T = json::RawMessage, typename D>
  base::Result<T> Call(std::string_view command, const D& data, int64_t timeoutMs = 10000) {
    kuvrpc::RpcOpts opts;
    opts.Timeout = timeoutMs;
    return kuvclient::sendRpcRequestCallHelper<T>(host, command, data, &opts);
  }
  // The error text of a call, "" on success.
  template <typename D>
  std::string CallErr(std::string_view command, const D& data) {
    auto r = Call(command, data);
    return r ? "" : r.error().message();
  }

  std::string H(std::string_view rel) const { return home + "/" + std::string(rel); }
  static void Put(const std::string& path, std::string_view content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string Get(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  static mode_t Perm(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
    return st.st_mode & 07777;
  }

  testutil::TempDir tmp_;
  std::string root, home;
  std::optional<std::string> oldHome;
  mode_t oldUmask = 022;
  TestFileEnv fileEnv;  // the server's
  std::shared_ptr<LogText> log = std::make_shared<LogText>();
  std::shared_ptr<ServerImpl> server;
  std::shared_ptr<kuvutil::KuvRpc> host, conn;
  std::unique_ptr<Wire> wire;
};

}  // namespace kuvremote::filetest
