// The common ground of the client's end-to-end tests: the built program
// (KUV_BINARY), a scratch directory holding a home and a work directory, a
// test host listening there, the environment a run starts from, and the
// requests a run sent, read back from the host's transcript.
//
//   class FooE2ETest : public clientfixture::ClientTest {};
//   TEST_F(FooE2ETest, Bar) {
//     Output o = Kuv({"test"}, TokenEnv("b-1"));
//     EXPECT_EQ(Names(CommandRequests(*host_)), std::vector<std::string>{"testmultiarg"});
//   }
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/kuv/programtest.h"
#include "pkg/kuvutil/rpcmessage.h"
#include "pkg/util/shellutil/shelltest.h"
#include "tests/testhost/testhost.h"

namespace clientfixture {

using ::kuv::programtest::Env;
using ::kuv::programtest::Output;

// The requests in the host's transcript from entry `from` on, in order of
// arrival, without the client's set-up ("authenticate", "setpeerinfo").
std::vector<kuvutil::RpcMessage> CommandRequests(testhost::TestHost& host, size_t from = 0);

// Every request in the host's transcript, the set-up included.
std::vector<kuvutil::RpcMessage> AllRequests(testhost::TestHost& host);

// The command names of msgs, in their order.
std::vector<std::string> Names(const std::vector<kuvutil::RpcMessage>& msgs);

class ClientTest : public ::testing::Test {
 protected:
  // Finds the program, makes home_ and work_, starts the host on a socket in
  // the scratch directory. A derived SetUp calls this first.
  void SetUp() override;

  // What every run starts from: home_, a plain PATH, LANG=C.UTF-8; extra
  // adds to it and overrides it.
  Env PlainEnv(const Env& extra = {}) const;
  // PlainEnv with a client token of the host for the block and connection.
  Env TokenEnv(std::string_view blockId = "", std::string_view conn = "", const Env& extra = {}) const;

  // Runs the program with args and exactly env, in the test's own directory.
  Output Kuv(std::vector<std::string> args, const Env& env);
  // The same in directory dir (env(1) changes only the directory).
  Output KuvIn(const std::string& dir, const std::vector<std::string>& args, const Env& env);

  std::string binary_;
  shellutil::shelltest::TempDir dir_;
  std::string home_;
  std::string work_;
  std::unique_ptr<testhost::TestHost> host_;
};

}  // namespace clientfixture
