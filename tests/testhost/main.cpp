// testhost: the test host as a program, for scripts and manual runs.
//
//   testhost --socket PATH [--tcp 127.0.0.1:0] [--transcript FILE] [--replies FILE]
//            [--route ROUTE]... [--blockid ID] [--conn NAME]
//
// Prints one line once it listens, then serves until SIGINT or SIGTERM:
//   TESTHOST-READY {"socket":...,"tcp":...,"jwt":...,"routerjwt":...,"publickey":...}
// "jwt" is a client token for VORNTERM_JWT (with --blockid / --conn in its
// claims), "routerjwt" a downstream router's token, "publickey" the key for
// VORNTERM_PUBLICKEY. Exit code 0 after a signal, 2 on bad arguments, 1 when
// the host cannot start.

#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "pkg/json/json.h"
#include "tests/testhost/testhost.h"

namespace {

int Usage(const std::string& why) {
  std::fprintf(stderr,
               "testhost: %s\nusage: testhost --socket PATH [--tcp ADDR] [--transcript FILE] [--replies FILE] "
               "[--route ROUTE]... [--blockid ID] [--conn NAME]\n",
               why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  testhost::Options opts;
  std::string repliesPath, blockId, conn;
  std::vector<std::string> routes;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return Usage("missing value for " + flag);
    const std::string value = argv[++i];
    if (flag == "--socket") {
      opts.SocketPath = value;
    } else if (flag == "--tcp") {
      opts.TcpAddress = value;
    } else if (flag == "--transcript") {
      opts.TranscriptPath = value;
    } else if (flag == "--replies") {
      repliesPath = value;
    } else if (flag == "--route") {
      routes.push_back(value);
    } else if (flag == "--blockid") {
      blockId = value;
    } else if (flag == "--conn") {
      conn = value;
    } else {
      return Usage("unknown flag " + flag);
    }
  }
  if (opts.SocketPath.empty()) return Usage("--socket is required");

  // Every task inherits this mask, so only sigwait below sees the signals.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto host = testhost::TestHost::Start(opts);
  if (!host) {
    std::fprintf(stderr, "testhost: %s\n", host.error().message().c_str());
    return 1;
  }
  if (!repliesPath.empty()) {
    if (auto r = (*host)->LoadReplies(repliesPath); !r) {
      std::fprintf(stderr, "testhost: %s\n", r.error().message().c_str());
      return 1;
    }
  }
  for (const auto& route : routes) {
    if (auto r = (*host)->AddRoute(route); !r) {
      std::fprintf(stderr, "testhost: %s\n", r.error().message().c_str());
      return 1;
    }
  }
  json::Object ready;
  ready.emplace("socket", (*host)->SocketPath());
  ready.emplace("tcp", (*host)->TcpAddress());
  ready.emplace("jwt", (*host)->ClientToken(blockId, conn));
  ready.emplace("routerjwt", (*host)->RouterToken(conn));
  ready.emplace("publickey", (*host)->PublicKeyBase64());
  std::printf("TESTHOST-READY %s\n", json::Write(json::Value(std::move(ready))).c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  (*host)->Stop();
  return 0;
}
