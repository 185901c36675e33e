// The AI context command: hands files, standard input and a message to the
// AI panel of the calling tab.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "cmd/kuv/cmd/kuvcmd-families.h"
#include "cmd/kuv/cmd/kuvcmd-root.h"
#include "pkg/base/base64.h"
#include "pkg/base/io.h"
#include "pkg/kuvrpc/kuvclient/kuvclient.h"
#include "pkg/kuvrpc/routes.h"
#include "pkg/util/fileutil/fileutil.h"
#include "pkg/util/fileutil/sniff.h"
#include "pkg/vornbase/filepath.h"

namespace cmd {
namespace {

// Counts arguments and not distinct files, so "-" uses one of the fifteen places and a path given
// twice uses two.
constexpr size_t kMaxFiles = 15;
constexpr int64_t kMaxDirEntries = 500;
// Given to each request separately: a run that attaches three files and a message sends four
// requests, each with its own 30 seconds.
constexpr int64_t kAddContextTimeoutMs = 30000;
// The three limits are 5, 7 and 200 times a power of 1024 (5 * 1024 * 1024 = 5242880, 200 * 1024 =
// 204800). limitFor spells them out again for error messages, so a change here needs one there
// too.
constexpr size_t kMaxPdfSize = 5242880;
constexpr size_t kMaxImageSize = 7340032;
constexpr size_t kMaxTextSize = 204800;
// Nothing larger than this is accepted, so no file is read past it: the one
// byte more tells an oversized file from one exactly at the limit.
constexpr size_t kFileReadCap = kMaxImageSize + 1;
// Standard input is held to the text limit, so reading can stop far earlier than for files, whose
// type is known only after the read.
constexpr size_t kStdinReadCap = kMaxTextSize + 1;

struct SizeLimit {
  size_t bytes;
  std::string_view name;
};

// Everything that is neither PDF nor image gets the text limit, and that includes the JSON listing
// of a directory.
SizeLimit limitFor(std::string_view type) {
  if (type == "application/pdf") return {kMaxPdfSize, "5MB"};
  if (type.starts_with("image/")) return {kMaxImageSize, "7MB"};
  return {kMaxTextSize, "200KB"};
}

// Text may hold TAB, LF and CR but no other control byte below 32.
bool isTextData(std::string_view data) {
  // The bytes must be unsigned: with a signed char, each byte of a multi-byte UTF-8 character
  // would be negative, compare below 32 and make the text look binary.
  for (unsigned char c : data) {
    if (c < 32 && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

// A directory is exempt because its data is JSON made by readPathItem; the check would also
// replace its type "directory" by "text/plain".
bool needsTextCheck(std::string_view type) {
  return type != "application/pdf" && !type.starts_with("image/") && type != "directory";
}

// Reads r to its end or until it has cap bytes, whichever comes first.
base::Result<std::string> readAtMost(base::Reader& r, size_t cap) {
  std::string data;
  char buf[65536];
  // The request shrinks to what is still missing, so data never grows past cap. A result of
  // exactly cap bytes means the end was not seen; callers take that as too large.
  while (data.size() < cap) {
    auto n = r.Read(buf, std::min(sizeof buf, cap - data.size()));
    if (!n) {
      // The end of input arrives as an error value and is the normal way out; other errors discard
      // what was read so far.
      if (n.error().Is(base::ErrEOF())) break;
      return n.error();
    }
    data.append(buf, *n);
  }
  return data;
}

base::Result<std::string> readFileAtMost(const std::string& path, size_t cap) {
  // Declared before the reader, which uses the bare descriptor, so the file is closed only after
  // the reader is gone.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::ErrnoError("open " + path, errno);
  base::FdReader r(fd.get());
  auto data = readAtMost(r, cap);
  if (!data) return base::Wrapf(data.error(), "read {}", path);
  return data;
}

// The content type from the data's first bytes, without its parameters.
std::string detectMimeType(std::string_view data) {
  std::string_view type = fileutil::SniffMimeType(data.substr(0, std::min(data.size(), fileutil::kSniffLen)));
  // For example "text/html; charset=utf-8" becomes "text/html", the bare form that limitFor and
  // needsTextCheck compare against.
  if (size_t semi = type.find(';'); semi != std::string_view::npos) type = type.substr(0, semi);
  return std::string(type);
}

// Gives the item its final type and checks it; the size is checked first
// when the data reached the read cap, since the bytes past it were never
// read.
base::Result<kuvrpc::AIAttachedFile> makeItem(std::string name, std::string type, std::string data, bool reachedCap) {
  // Whatever the sniffer called it, data that passes as text is sent as "text/plain". Binary data
  // that reached the cap is let through here so that the size check below reports it: its unread
  // rest makes size the surer complaint.
  if (needsTextCheck(type)) {
    const bool isText = isTextData(data);
    if (isText) type = "text/plain";
    if (!isText && !reachedCap) {
      return base::Errorf("file {} contains binary data and cannot be uploaded as text", name);
    }
  }
  const SizeLimit limit = limitFor(type);
  // A text file of 300000 bytes is read whole, as it is below the file cap, and fails on the
  // second condition, 300000 > 204800. reachedCap covers data that was cut off while reading.
  if (reachedCap || data.size() > limit.bytes) {
    return base::Errorf("file {} exceeds maximum size of {} for {} files", name, limit.name, type);
  }
  // Size is the length of the raw data, not of its longer Base64 form.
  return kuvrpc::AIAttachedFile{
      .Name = std::move(name),
      .Type = std::move(type),
      .Size = static_cast<int64_t>(data.size()),
      .Data64 = base::Base64Encode(data),
  };
}

base::Result<kuvrpc::AIAttachedFile> readStdinItem() {
  auto in = InputReader();
  if (!in) return base::Wrap(in.error(), "reading from stdin");
  auto data = readAtMost(**in, kStdinReadCap);
  if (!data) return base::Wrap(data.error(), "reading from stdin");
  // True when byte 204801 could be read, which is one more than the text limit allows.
  const bool reachedCap = data->size() >= kStdinReadCap;
  // The type is fixed and not sniffed, so an image piped in is judged as text and refused once it
  // holds a disallowed control byte.
  return makeItem("stdin", "text/plain", std::move(*data), reachedCap);
}

base::Result<kuvrpc::AIAttachedFile> readPathItem(const std::string& arg) {
  struct stat st;
  // stat follows symbolic links, so a link to a directory is listed like the directory itself.
  if (::stat(arg.c_str(), &st) != 0) {
    return base::Wrapf(base::ErrnoError("stat " + arg, errno), "accessing file {}", arg);
  }
  auto absPath = vornbase::AbsPath(arg);
  if (!absPath) return base::Wrapf(absPath.error(), "getting absolute path for {}", arg);
  if (S_ISDIR(st.st_mode)) {
    auto listing = fileutil::ReadDir(arg, kMaxDirEntries);
    if (!listing) return base::Wrapf(listing.error(), "reading directory {}", arg);
    // The cap flag is false because the listing was built in memory and not cut by readAtMost; the
    // 200KB limit still applies to its JSON.
    return makeItem(*absPath, "directory", json::Marshal(*listing), false);
  }
  auto data = readFileAtMost(arg, kFileReadCap);
  if (!data) return base::Wrapf(data.error(), "reading file {}", arg);
  const bool reachedCap = data->size() >= kFileReadCap;
  // Must be a statement of its own before the call: there the data is moved away, and the order in
  // which arguments are evaluated is not fixed.
  std::string type = detectMimeType(*data);
  return makeItem(*absPath, std::move(type), std::move(*data), reachedCap);
}

// Bound to the flags by registerAi and filled by the parser before aiRun reads them.
std::string aiMessage;
bool aiSubmit = false;
bool aiNewChat = false;

base::Result<> aiRun(cli::Command& cmd, const std::vector<std::string>& args) {
  // The flags -s and -n do not count as content: without a file or message the command shows its
  // help and fails.
  if (args.empty() && aiMessage.empty()) {
    OutputHelpMessage(cmd);
    return base::Error("no files or message provided");
  }
  if (args.size() > kMaxFiles) return base::Errorf("too many files (maximum {} files allowed)", kMaxFiles);
  // Everything is read and checked before anything is sent.
  std::vector<kuvrpc::AIAttachedFile> items;
  bool stdinUsed = false;
  for (const std::string& arg : args) {
    // A placeholder to have something to assign to; both branches replace it.
    base::Result<kuvrpc::AIAttachedFile> item = base::Error("");
    if (arg == "-") {
      // The first "-" reads the stream to its end or cap, so a second could not deliver the same
      // data.
      if (stdinUsed) return base::Error("stdin (-) can only be used once");
      stdinUsed = true;
      item = readStdinItem();
    } else {
      item = readPathItem(arg);
    }
    if (!item) return item.error();
    items.push_back(std::move(*item));
  }
  const char* tabIdEnv = std::getenv("VORNTERM_TABID");
  if (tabIdEnv == nullptr || *tabIdEnv == '\0') return base::Error("VORNTERM_TABID environment variable not set");
  kuvrpc::RpcOpts opts{.Timeout = kAddContextTimeoutMs, .Route = std::string(kuvrpc::kTabRoutePrefix) + tabIdEnv};
  if (aiNewChat) {
    // Sent first and alone, so that the files and the message that follow go to the new chat.
    if (auto r = kuvclient::VornAIAddContextCommand(rpcClient, {.NewChat = true}, &opts); !r) {
      return base::Wrap(r.error(), "creating new chat");
    }
  }
  // One request for each file, in argument order. The first failure ends the run, and files sent
  // before it are not taken back.
  for (kuvrpc::AIAttachedFile& item : items) {
    // Copied because the item is moved into the request, and the error message below still needs
    // the name.
    const std::string name = item.Name;
    kuvrpc::CommandVornAIAddContextData data{.Files = {std::move(item)}};
    if (auto r = kuvclient::VornAIAddContextCommand(rpcClient, data, &opts); !r) {
      return base::Wrapf(r.error(), "adding file {}", name);
    }
  }
  // Comes last so that a submit covers the files already added. With -s and no message, the
  // request carries an empty text and just the submit flag.
  if (!aiMessage.empty() || aiSubmit) {
    kuvrpc::CommandVornAIAddContextData data{.Text = aiMessage, .Submit = aiSubmit};
    if (auto r = kuvclient::VornAIAddContextCommand(rpcClient, data, &opts); !r) {
      return base::Wrap(r.error(), "adding context");
    }
  }
  return base::Ok();
}
// The number of files is limited by the run function, after the help.
constinit cli::LazyCommand aiCmd([] {
  // The usage text already says "[options]", which is why the automatic flags suffix is turned off
  // below.
  return cli::CommandSpec{
      .Use = "ai [options] [files...]",
      .Short = "Append content to Vorn AI sidebar prompt",
      .Long =
          "Append content to Vorn AI sidebar prompt (does not auto-submit by default)\n"
          "\n"
          "Arguments:\n"
          "  files...               Files to attach (use '-' for stdin)\n"
          "\n"
          "Examples:\n"
          "  git diff | kuv ai -                    # Pipe diff to AI, ask question in UI\n"
          "  kuv ai main.go                         # Attach file, ask question in UI\n"
          "  kuv ai *.go -m \"find bugs\"             # Attach files with message\n"
          "  kuv ai -s - -m \"review\" < log.txt      # Stdin + message, auto-submit\n"
          "  kuv ai -n config.json                  # New chat with file attached",
      .Needs = kNeedsHost,
      .RunE = aiRun,
      .DisableFlagsInUseLine = true,
  };
});

}  // namespace

void registerAi(cli::Command& root) {
  aiCmd->Flags().StringVar(&aiMessage, "message", "m", "", "optional message/question to append after files");
  aiCmd->Flags().BoolVar(&aiSubmit, "submit", "s", false, "submit the prompt immediately after appending");
  aiCmd->Flags().BoolVar(&aiNewChat, "new", "n", false, "create a new AI chat instead of using existing");
  root.AddCommand(*aiCmd);
}

}  // namespace cmd
