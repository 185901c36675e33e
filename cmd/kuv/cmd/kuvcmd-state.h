// Package state of the client's command package.
//
// One process runs one command on its main thread. Every variable here lives
// for the whole process, starts empty and is written at most once, before any
// run function reads it:
//   - rpcContext, rpcClient (with rpcEndpoint) and rpcClientRouteId are
//     written, in that order, by the client's RPC set-up (of a command's
//     declared needs, the `token` command, or the connection server's plain mode) and never
//     change afterwards; rpcClient stays empty when the connection attempt
//     fails;
//   - blockArg is filled by the command-line parser from --block/-b (the
//     set-up of a command's declared needs puts its default block into it
//     when it is empty: getvar, setvar, setbg);
//   - exitCode is the process exit code after a run that returned no error;
//   - stdinReader, wrappedStdout and wrappedStderr are bound to the process's
//     standard streams at package start, and stdinWasClosed is set by the
//     entry before the run. Tests may point the writers' dest (and
//     stdinReader) elsewhere between runs.
//
// Not thread-safe: read and written on the main thread only. The endpoint
// behind rpcEndpoint runs threads of its own; they do not touch this state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/io.h"
#include "pkg/base/result.h"
#include "pkg/kuvrpc/rpccontext.h"

namespace kuvutil {
class KuvRpc;
}
namespace kuvclient {
class Caller;
}

namespace cmd {

// A writer that passes every write unchanged to dest and returns what dest
// returns. dest is not owned and must outlive the writer's use.
class WrappedWriter : public base::Writer {
 public:
  explicit WrappedWriter(base::Writer* dest) : dest(dest) {}
  base::Result<size_t> Write(std::string_view data) override { return dest->Write(data); }

  base::Writer* dest;
};

// The process's standard output as the client's commands write it (the
// dest of wrappedStdout): each write goes to descriptor 1 whole. A failure
// is returned as "writing output: write fd 1: <why>", and the first one of
// the run is kept, so the entry can report a failure a command let pass:
// a reader that went away (EPIPE) ends the run quietly with exit status 141,
// any other failure fails it (see RunCommandLine). A role whose standard
// output is something else (the connection server's link) puts its own
// writer in wrappedStdout instead. Once MarkClosed is called (the entry does
// when descriptor 1 was closed at start and holds the null device), every
// write fails as a closed descriptor's would, "write fd 1: bad file
// descriptor", and nothing reaches the descriptor.
class StdoutWriter final : public base::Writer {
 public:
  explicit StdoutWriter(int fd) : fd_(fd) {}
  base::Result<size_t> Write(std::string_view data) override;

  const std::optional<base::Error>& Failure() const { return failure_; }
  bool ReaderGone() const { return readerGone_; }
  // Forgets the failure of a run; a closed descriptor stays closed.
  void Reset();
  void MarkClosed() { closed_ = true; }

 private:
  int fd_;
  bool closed_ = false;
  std::optional<base::Error> failure_;
  bool readerGone_ = false;
};
extern StdoutWriter stdoutWriter;

// What the client's calls to the host go through; empty until the RPC
// set-up connects. A one-shot command's is a synchronous client on the main
// thread; a command that needs events or streams gets the full endpoint,
// which rpcEndpoint then holds (empty otherwise).
extern std::shared_ptr<kuvclient::Caller> rpcClient;
extern std::shared_ptr<kuvutil::KuvRpc> rpcEndpoint;
// The identity read from the token's claims (conn: the calling block's
// connection, empty on the local machine; blockid: the calling block).
extern kuvrpc::RpcContext rpcContext;
// The route id that the host's control plane returned on authentication.
extern std::string rpcClientRouteId;

// The value of the persistent --block/-b flag, "" when not given.
extern std::string blockArg;
// The exit code of a run that returned no error; only getvar sets it (to 1).
extern int64_t exitCode;

// The process's standard input.
extern base::Reader* stdinReader;
// Whether descriptor 0 was closed when the process started; the entry sets
// it before the run (it puts the null device there, so that no connection
// or file takes the number, and reading it would look like empty input).
extern bool stdinWasClosed;

// Standard input for a command that reads it as data (a file's content, an
// attachment, a JSON document): stdinReader, or, when standard input was
// closed, the error "reading input: read fd 0: bad file descriptor", so the
// command fails before it sends anything instead of taking no input for
// empty input. Every command that reads standard input as data gets it here.
base::Result<base::Reader*> InputReader();
// Over the process's standard output and standard error.
extern WrappedWriter wrappedStdout;
extern WrappedWriter wrappedStderr;

// The whole command line of this run, program name first (`run` looks for
// "--" in it, not in the parsed positional arguments).
extern std::vector<std::string> processArgs;

}  // namespace cmd
