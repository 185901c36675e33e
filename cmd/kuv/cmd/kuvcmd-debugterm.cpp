// The terminal output inspector: shows the bytes that recently reached a
// terminal block, from the host or from saved output.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "cmd/kuv/cmd/kuvcmd-debugterm.h"
#include "cmd/kuv/cmd/kuvcmd-debugterm-decode.h"
#include "cmd/kuv/cmd/kuvcmd-families.h"
#include "cmd/kuv/cmd/kuvcmd-root.h"
#include "pkg/base/base64.h"
#include "pkg/base/io.h"
#include "pkg/base/quote.h"
#include "pkg/base/strings.h"
#include "pkg/kuvrpc/kuvclient/kuvclient.h"

namespace cmd {

// The trim only chooses the branch; the bytes handed back are the untrimmed ones, so "  [not json"
// comes out with both leading blanks. The two JSON forms are tries, not demands: raw terminal text
// may also begin with "[".
std::string parseDebugTermStdinData(std::string bytes) {
  if (!base::TrimSpace(bytes).starts_with('[')) return bytes;
  // An empty array succeeds here with no records, so "[]" gives empty data and no line on standard
  // error. A record without a data field adds nothing.
  auto records = json::Unmarshal<std::vector<debugTermStdinEntry>>(bytes);
  if (records) {
    std::string data;
    for (const debugTermStdinEntry& e : *records) data += e.Data;
    return data;
  }
  // Written before the second form is tried, so input such as ["a","b"] prints this line and still
  // yields "ab" with exit code 0.
  WriteStderr("json read err {}\n", records.error().message());
  auto texts = json::Unmarshal<std::vector<std::string>>(bytes);
  if (!texts) return bytes;
  std::string data;
  for (const std::string& t : *texts) data += t;
  return data;
}

// Returns the lowercased form because debugTermRun compares it exactly with "decode", so DECODE
// works. The error quotes the mode as the user typed it.
base::Result<std::string> getDebugTermMode(std::string_view mode) {
  std::string lower = base::ToLowerAscii(mode);
  if (lower == "hex" || lower == "decode") return lower;
  return base::Errorf("invalid mode {} (expected {} or {})", base::Q(mode), base::Q("hex"), base::Q("decode"));
}

namespace {

int64_t debugTermSize = 1000;
std::string debugTermMode = "hex";
bool debugTermStdin = false;
std::string debugTermInput;

// Saved output (--stdin, --input) needs no token and no connection.
base::Result<> debugTermPreRun(cli::Command&, const std::vector<std::string>&) {
  // These must be the same two conditions that readDebugTermData tests. If they drift apart,
  // readTerminalOutput could run without the connection made here.
  if (debugTermStdin || !debugTermInput.empty()) return base::Ok();
  return connectToHost(ClientKind::kOneShot);
}

// Reads a file's descriptor; a failed read names the file ("read <path>: is
// a directory"), not the descriptor.
class FileReader : public base::Reader {
 public:
  // Borrows both arguments: the descriptor is not closed here and path is kept by reference, so
  // both must outlive the reader, as they do in readInputFile.
  FileReader(int fd, const std::string& path) : fd_(fd), path_(path) {}

  base::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      const ssize_t got = ::read(fd_, buf, n);
      if (got > 0) return static_cast<size_t>(got);
      if (got == 0) return base::ErrEOF();
      // A signal that interrupts the read before any byte arrives is no failure, so the loop tries
      // again.
      if (errno != EINTR) return base::ErrnoError("read " + path_, errno);
    }
  }

 private:
  int fd_;
  const std::string& path_;
};

// A directory opens read-only without an error and fails only at the first read, which is why
// FileReader carries the path for its message.
base::Result<std::string> readInputFile(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::ErrnoError("open " + path, errno);
  FileReader reader(fd.get(), path);
  return base::ReadAll(reader, kMaxDebugTermInputBytes);
}

base::Result<std::string> readTerminalOutput() {
  // Checked here and not in debugTermRun, so a bad size fails before any call, while saved output
  // ignores --size altogether.
  if (debugTermSize <= 0) return base::Error("size must be greater than 0");
  auto oref = resolveBlockArg();
  if (!oref) return oref.error();
  kuvrpc::RpcOpts opts{.Timeout = 2000};
  auto reply = kuvclient::DebugTermCommand(rpcClient, kuvrpc::CommandDebugTermData{.BlockId = oref->OID, .Size = debugTermSize}, &opts);
  if (!reply) return base::Wrap(reply.error(), "reading terminal output");
  // A host that answers without data has nothing to show.
  if (!*reply) return std::string();
  auto data = base::Base64Decode((*reply)->Data64);
  if (!data) return base::Wrap(data.error(), "decoding terminal output");
  return *data;
}

// Standard input wins over --input, and both win over the host. Only saved output passes through
// parseDebugTermStdinData; host bytes are returned as decoded, so a host stretch that begins with
// "[" is never taken for JSON.
base::Result<std::string> readDebugTermData() {
  if (debugTermStdin) {
    auto in = InputReader();
    if (!in) return base::Wrap(in.error(), "reading stdin");
    auto bytes = base::ReadAll(**in, kMaxDebugTermInputBytes);
    if (!bytes) return base::Wrap(bytes.error(), "reading stdin");
    return parseDebugTermStdinData(std::move(*bytes));
  }
  if (!debugTermInput.empty()) {
    auto bytes = readInputFile(debugTermInput);
    if (!bytes) return base::Wrap(bytes.error(), "reading input file");
    return parseDebugTermStdinData(std::move(*bytes));
  }
  return readTerminalOutput();
}

base::Result<> debugTermRun(cli::Command&, const std::vector<std::string>&) {
  // The mode is settled before any data is read, so a mistyped value fails without waiting on
  // standard input or a host reply.
  auto mode = getDebugTermMode(debugTermMode);
  if (!mode) return mode.error();
  auto data = readDebugTermData();
  if (!data) return data.error();
  // Lines go out as they are made; a failed write of standard output only
  // ends the output, as for every command.
  if (*mode == "decode") {
    (void)writeDebugTermDecode(*data, wrappedStdout);
  } else {
    (void)writeHexDump(*data, wrappedStdout);
  }
  return base::Ok();
}

constinit cli::LazyCommand debugTermCmd([] {
  return cli::CommandSpec{
      .Use = "debugterm",
      .Short = "inspect recent terminal output bytes",
      .Hidden = true,
      .PreRunE = debugTermPreRun,
      .RunE = debugTermRun,
      .DisableFlagsInUseLine = true,
  };
});

}  // namespace

// The flags write straight into the variables above, which live as long as the program. The
// defaults given here repeat the initial values there, so change both together.
void registerDebugTerm(cli::Command& root) {
  debugTermCmd->Flags().Int64Var(&debugTermSize, "size", "", 1000, "number of terminal bytes to read");
  debugTermCmd->Flags().StringVar(&debugTermMode, "mode", "", "hex", "output mode: hex or decode");
  debugTermCmd->Flags().BoolVar(&debugTermStdin, "stdin", "", false, "read input from stdin instead of rpc call");
  debugTermCmd->Flags().StringVar(&debugTermInput, "input", "", "", "read input from file instead of rpc call");
  root.AddCommand(*debugTermCmd);
}

}  // namespace cmd
