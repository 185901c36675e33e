/*
 * Prepares an isolated run of the client and reads back what that run sent. SetUp fills in the
 * paths and starts the host; PlainEnv and TokenEnv build environments from them, and Kuv and KuvIn
 * hand these to RunProgram. The request helpers decode the transcript that the host gathers
 * meanwhile. SetUp must have succeeded before the other members are used, since TokenEnv
 * dereferences host_ and both runners need binary_.
 */
#include "tests/e2e/clientfixture.h"

#include <cstdlib>
#include <filesystem>

namespace clientfixture {

std::vector<kuvutil::RpcMessage> AllRequests(testhost::TestHost& host) {
  std::vector<kuvutil::RpcMessage> out;
  for (const testhost::TranscriptEntry& e : host.Transcript()) {
    // An entry that does not decode, or that has an empty command, is skipped and so does not
    // count as a request.
    auto m = kuvutil::DecodeRpcMessage(e.Msg);
    if (m && !m->Command.empty()) out.push_back(std::move(*m));
  }
  return out;
}

std::vector<kuvutil::RpcMessage> CommandRequests(testhost::TestHost& host, size_t from) {
  std::vector<testhost::TranscriptEntry> t = host.Transcript();
  std::vector<kuvutil::RpcMessage> out;
  // A from at or past the end gives an empty list, which is what a run that sent nothing looks
  // like.
  for (size_t i = from; i < t.size(); ++i) {
    auto m = kuvutil::DecodeRpcMessage(t[i].Msg);
    if (!m || m->Command.empty() || m->Command == "authenticate" || m->Command == "setpeerinfo") continue;
    out.push_back(std::move(*m));
  }
  return out;
}

std::vector<std::string> Names(const std::vector<kuvutil::RpcMessage>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) out.push_back(m.Command);
  return out;
}

void ClientTest::SetUp() {
  const char* bin = std::getenv("KUV_BINARY");
  ASSERT_NE(bin, nullptr) << "KUV_BINARY names the program under test";
  binary_ = bin;
  home_ = dir_.path() + "/home";
  work_ = dir_.path() + "/work";
  std::filesystem::create_directories(home_);
  std::filesystem::create_directories(work_);
  auto host = testhost::TestHost::Start({.SocketPath = dir_.path() + "/host.sock"});
  ASSERT_TRUE(host.ok()) << host.error().message();
  host_ = std::move(*host);
}

Env ClientTest::PlainEnv(const Env& extra) const {
  Env e = {{"HOME", home_}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
  for (const auto& [k, v] : extra) e[k] = v;
  return e;
}

Env ClientTest::TokenEnv(std::string_view blockId, std::string_view conn, const Env& extra) const {
  Env e = PlainEnv();
  e["VORNTERM_JWT"] = host_->ClientToken(blockId, conn);
  // Applied after the token, so extra can replace VORNTERM_JWT as well.
  for (const auto& [k, v] : extra) e[k] = v;
  return e;
}

Output ClientTest::Kuv(std::vector<std::string> args, const Env& env) {
  args.insert(args.begin(), binary_);
  return kuv::programtest::RunProgram(args, env, dir_.path());
}

Output ClientTest::KuvIn(const std::string& dir, const std::vector<std::string>& args, const Env& env) {
  std::vector<std::string> argv = {"/usr/bin/env", "-C", dir, binary_};
  argv.insert(argv.end(), args.begin(), args.end());
  return kuv::programtest::RunProgram(argv, env, dir_.path());
}

}  // namespace clientfixture
