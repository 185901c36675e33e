// The file commands: the `file` group and its eight subcommands, which
// address files by URI on the local machine or on any connection. All eight
// count usage under "file".

#include <sys/ioctl.h>
#include <unistd.h>

#include <charconv>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/kuv/cmd/kuvcmd-families.h"
#include "cmd/kuv/cmd/kuvcmd-file-table.h"
#include "cmd/kuv/cmd/kuvcmd-root.h"
#include "cmd/kuv/cmd/kuvcmd-vornfile.h"
#include "pkg/base/base64.h"
#include "pkg/base/log.h"
#include "pkg/base/quote.h"
#include "pkg/json/json.h"
#include "pkg/kuvrpc/kuvclient/kuvclient.h"
#include "pkg/kuvrpc/routes.h"
#include "pkg/kuvutil/kuvrpc.h"
#include "pkg/remote/connparse/connparse.h"
#include "pkg/streamclient/broker.h"
#include "pkg/util/fileutil/fileinfo.h"
#include "pkg/util/fileutil/fileutil.h"
#include "pkg/util/utilfn/utilfn.h"

namespace cmd {
namespace {

// The end of every long help of the group.
constexpr std::string_view kFileUriHelp =
    "URI format: [profile]:[uri-scheme]://[connection]/[path]\n"
    "\n"
    "Supported URI schemes:\n"
    "  kuv:\n"
    "    Used to access files on remote hosts over SSH via the KUV helper. Allows\n"
    "    for file streaming to Vorn and other remotes.\n"
    "\n"
    "    Profiles are optional for KUV URIs, provided that you have configured the\n"
    "    remote host in your \"connections.json\" or \"~/.ssh/config\" file.\n"
    "\n"
    "    If a profile is provided, it must be defined in \"profiles.json\" in the Vorn\n"
    "    configuration directory.\n"
    "\n"
    "    Format: kuv://[remote]/[path]\n"
    "\n"
    "    Shorthands can be used for the current remote and your local computer:\n"
    "      [path]              a relative or absolute path on the current remote\n"
    "      //[remote]/[path]   a path on a remote\n"
    "      /~/[path]           a path relative to the home directory on your local\n"
    "                          computer";

// A first paragraph, an empty line, and the URI help.
std::string WithUriHelp(std::string_view first) {
  return std::string(first) + "\n\n" + std::string(kFileUriHelp);
}

constexpr const char* kExampleRemoteDir = "kuv://user@example.com/home/user/";
constexpr const char* kExampleRemoteFile = "kuv://user@example.com/home/user/config.txt";

// The time-out of the group's long operations, in milliseconds.
int64_t fileTimeout = 15000;

// Targets of the flags bound in registerFile, read by the run functions. The short flag -f sets
// fileListFiles on ls but the force flags on cp and mv.
bool fileListLong = false;
bool fileListOne = false;
bool fileListFiles = false;
bool fileRmRecursive = false;
bool fileCpMerge = false;
bool fileCpForce = false;
bool fileMvForce = false;

// The largest file write, append or copy accepts.
constexpr int64_t kMaxFileSize = 10485760;
// A listing's stream must end within this, whatever --timeout says.
constexpr int64_t kFileListTimeoutMs = 2000;
// The receive window of a streamed read.
constexpr int64_t kFileStreamWindow = 262144;
// Appended input is sent once this much is pending.
constexpr size_t kAppendBatch = 8192;
// Copies and moves take as long as the host needs.
constexpr int64_t kFileCopyTimeoutMs = 31536000000;

// Copies fileTimeout in on each call, because the flag may change it after start-up. The options
// are one shared static, so the pointer callers pass on stays valid after they return.
const kuvrpc::RpcOpts& FileOpts() {
  static kuvrpc::RpcOpts opts;
  opts.Timeout = fileTimeout;
  return opts;
}

// Names the file by its URI alone; write and append add their content to Data64 afterwards.
kuvrpc::FileData FileDataFor(const std::string& uri) {
  kuvrpc::FileData data;
  data.Info = kuvrpc::FileInfo{.Path = uri};
  return data;
}

// ensureFile recognizes this error by comparing message texts, so both sides must keep using this
// one object.
const base::Error& ErrFileNotExist() {
  static const base::Error err("file does not exist");
  return err;
}

// Turns a command-line argument into the full URI sent to the host. Only the kuv scheme is
// rewritten; the URI of another scheme is just parsed and written out again.
base::Result<std::string> fixRelativePaths(std::string_view arg) {
  if (auto r = checkUtf8(arg); !r) return r.error();
  connparse::Connection conn = connparse::ParseURI(arg);
  if (conn.Scheme == "kuv") {
    // An argument that names no particular remote means the connection this command runs on. Only
    // then is the path fixed here, since a relative path makes sense only against this process's
    // own working directory; a path on a named host goes out as it was given.
    if (conn.Host == connparse::ConnHostCurrent) {
      conn.Host = rpcContext.Conn;
      auto fixed = fileutil::FixPath(conn.Path);
      if (!fixed) return fixed.error();
      conn.Path = std::move(*fixed);
    }
    // Runs after the replacement above because rpcContext.Conn may itself be empty; in both cases
    // an empty host becomes the local one.
    if (conn.Host.empty()) conn.Host = std::string(connparse::ConnHostLocal);
  }
  std::string uri = conn.GetFullURI();
  // The working directory a relative path was made absolute against.
  if (auto r = checkUtf8(uri); !r) return r.error();
  return uri;
}

// The host's not-found reply becomes the standard not-exist error.
template <typename T>
base::Result<T> convertNotFoundErr(base::Result<T> r) {
  // The host reports a missing file as message text, so the prefix is the only thing to go by.
  // Other errors and successful results pass through unchanged.
  if (!r.ok() && r.error().message().starts_with("NOTFOUND:")) return ErrFileNotExist();
  return r;
}

// A successful reply that carries no info becomes a default FileInfo, so callers have only an
// error or a value to handle.
base::Result<kuvrpc::FileInfo> fileInfoCall(const kuvrpc::FileData& data) {
  auto info = kuvclient::FileInfoCommand(rpcClient, data, &FileOpts());
  if (!info) return info.error();
  return info->value_or(kuvrpc::FileInfo{});
}

// Returns the info of a file, creating it first if the query fails with the not-exist error. Any
// other failure stops here, so a broken connection is not taken for a missing file and no create
// is sent.
base::Result<kuvrpc::FileInfo> ensureFile(const kuvrpc::FileData& data) {
  auto info = convertNotFoundErr(fileInfoCall(data));
  if (info.ok()) return info;
  if (info.error().message() != ErrFileNotExist().message()) return base::Wrap(info.error(), "getting file info");
  if (auto r = kuvclient::FileCreateCommand(rpcClient, data, &FileOpts()); !r) {
    return base::Wrap(r.error(), "creating file");
  }
  // Asks again after the create so that the caller gets the new file's real info; fileAppendRun
  // works out its remaining room from this size.
  auto again = fileInfoCall(data);
  if (!again) return base::Wrap(again.error(), "getting file info");
  return again;
}

// A JSON value as %v writes a decoded value.
void AppendValueText(std::string& out, const json::Value& v) {
  // Arrays come out as [a b] and objects as map[k:v k2:v2], recursively, with strings unquoted.
  // Object keys keep the order in which AsObject yields them.
  switch (v.kind()) {
    case json::Value::Kind::kNull:
      out += "<nil>";
      return;
    case json::Value::Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      return;
    case json::Value::Kind::kString:
      out += v.AsString();
      return;
    case json::Value::Kind::kNumber: {
      const double d = v.AsNumber();
      std::string sci;
      // The exponent is read back from the scientific form to choose the notation: 123456 has
      // exponent 5 and is written in plain decimal, while 1234567 has exponent 6 and keeps the
      // scientific form.
      json::AppendShortestScientific(&sci, d);
      const size_t e = sci.find('e');
      int exp = 0;
      if (e != std::string::npos) {
        // from_chars does not accept a leading plus sign, so the comparison adds one to the start
        // position when there is one.
        std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
      }
      // JSON's shortest form is plain decimal over the plain range here.
      const bool plain = e != std::string::npos && exp >= -4 && exp < 6;
      out += plain ? json::Marshal(json::Value(d)) : sci;
      return;
    }
    case json::Value::Kind::kArray: {
      out += '[';
      bool first = true;
      for (const json::Value& e : v.AsArray()) {
        if (!first) out += ' ';
        first = false;
        AppendValueText(out, e);
      }
      out += ']';
      return;
    }
    case json::Value::Kind::kObject: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.AsObject()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        AppendValueText(out, e);
      }
      out += ']';
      return;
    }
  }
}

// Drops the milliseconds and formats in the local time zone. strftime returns 0 when the text does
// not fit the buffer, which gives an empty string here, so a longer format needs a larger buffer.
std::string LocalTimeText(int64_t modTimeMs, const char* format) {
  const time_t secs = static_cast<time_t>(modTimeMs / 1000);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// A host text as the user sees it: on a terminal its controls show as "?",
// as a directory listing shows a name; piped, it is kept as it is.
std::string Shown(const std::string& text, bool tty) { return tty ? base::ReplaceControls(text) : text; }

// s padded with blanks on the right to width characters.
std::string PadRight(std::string s, size_t width) {
  // Counts as AlignedTable does by default, so padded names line up both in the columns and in the
  // long listing. Text that is already wide enough is never cut.
  const size_t n = CodePointWidth(s);
  if (n < width) s.append(width - n, ' ');
  return s;
}

// Falls back to 80 when stdout is not a terminal or the terminal reports zero columns, so the
// result is never 0.
size_t StdoutWidth() {
  struct winsize ws {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

// Gathers the whole stream before anything is printed. The first error discards the entries
// received so far, and the caller's Drain reads away what is left of the stream.
base::Result<std::vector<kuvrpc::FileInfo>> collectListing(const kuvclient::RespChan<kuvrpc::CommandRemoteListEntriesRtnData>& ch) {
  std::vector<kuvrpc::FileInfo> all;
  while (auto item = ch->Recv()) {
    if (item->Error) return *item->Error;
    for (auto& fi : item->Response.FileInfo) all.push_back(std::move(fi));
  }
  return all;
}

// Fills rows from left to right. With a width of 80 and a longest name of 18, colWidth is 20 and a
// row holds 4 names, so 10 names make rows of 4, 4 and 2.
base::Result<> filePrintColumns(const std::vector<std::string>& names) {
  if (names.empty()) return base::Ok();
  size_t longest = 0;
  // Counts bytes while PadRight counts code points. Bytes are never fewer, so names outside ASCII
  // can only make the columns wider, not run them together.
  for (const std::string& n : names) longest = std::max(longest, n.size());
  const size_t colWidth = longest + 2;
  // A name wider than the terminal would give 0 columns, and the modulo below would then divide by
  // zero; at least 1 puts one name on each row.
  const size_t cols = std::max<size_t>(1, StdoutWidth() / colWidth);
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    out += PadRight(names[i], colWidth);
    if ((i + 1) % cols == 0) out += '\n';
  }
  // The loop ended the last row only if it was full; a partly filled one gets its newline here.
  if (names.size() % cols != 0) out += '\n';
  if (auto r = wrappedStdout.Write(out); !r) return r.error();
  return base::Ok();
}

base::Result<> filePrintLong(const std::vector<kuvrpc::FileInfo>& entries, bool tty) {
  if (entries.empty()) return base::Ok();
  size_t longest = 0;
  std::vector<std::string> names;
  for (const kuvrpc::FileInfo& fi : entries) {
    names.push_back(Shown(fi.Name, tty));
    longest = std::max(longest, names.back().size());
  }
  // The cap limits the padding, not the name: a name longer than 60 is printed whole and the table
  // widens its column to fit.
  const size_t nameWidth = std::min<size_t>(longest + 2, 60);
  // Tabs fill each cell to a multiple of 8 past its width plus 1. With a longest name of 10, names
  // are padded to 12, the column needs 13, and the size cell starts at position 16.
  AlignedTable table(&wrappedStdout, 0, 8, 1, '\t');
  for (size_t i = 0; i < entries.size(); ++i) {
    const kuvrpc::FileInfo& fi = entries[i];
    // A size of 0 on a name that ends in a slash is shown as a dash; an empty ordinary file still
    // shows 0.
    const std::string size =
        fi.Size == 0 && !fi.Name.empty() && fi.Name.ends_with('/') ? std::string("-") : std::to_string(fi.Size);
    const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(fi.ModTime / 1000));
    table.Write(fmt::format("{}\t{:>8}\t{}\n", PadRight(names[i], nameWidth), size, utilfn::FormatLsTime(t)));
  }
  return table.Flush();
}

// Lists in one of two ways: whole, when a layout needs all entries at once, or batch by batch as
// the responses arrive. The command sets no argument check, so a missing argument is handled here
// and means the current directory.
base::Result<> fileListRun(cli::Command&, const std::vector<std::string>& args) {
  const bool tty = getIsTty();
  auto uri = fixRelativePaths(args.empty() ? std::string(".") : args[0]);
  if (!uri) return uri.error();
  kuvrpc::RpcOpts opts{.Timeout = kFileListTimeoutMs};
  kuvrpc::FileListData data{.Path = *uri, .Opts = kuvrpc::FileListOpts{}};
  auto ch = kuvclient::FileListStreamCommand(rpcEndpoint, data, &opts);
  // Whatever is left of the stream is read away on every way out.
  struct Drain {
    // Only a reference, so drain must stay declared after ch: locals are destroyed in reverse
    // order, and the channel has to be there when the destructor reads it.
    const kuvclient::RespChan<kuvrpc::CommandRemoteListEntriesRtnData>& listing;
    ~Drain() { utilfn::DrainChannelSafe(listing, "fileListRun"); }
  } drain{ch};
  // Directories are left out only when asked for files alone.
  auto keep = [&](const kuvrpc::FileInfo& fi) { return !(fileListFiles && fi.IsDir); };

  // Column widths depend on every name, so both layouts need the complete listing. The long format
  // wins over one-per-line, and piped output without it always takes the streaming path below.
  if (fileListLong || (tty && !fileListOne)) {
    auto all = collectListing(ch);
    if (!all) return all.error();
    std::vector<kuvrpc::FileInfo> entries;
    for (auto& fi : *all) {
      if (keep(fi)) entries.push_back(std::move(fi));
    }
    // Filtering came first, so entries left out do not widen the columns in either layout.
    if (fileListLong) return filePrintLong(entries, tty);
    std::vector<std::string> names;
    for (const auto& fi : entries) names.push_back(Shown(fi.Name, tty));
    return filePrintColumns(names);
  }
  while (auto item = ch->Recv()) {
    // Batches written before the error stay on the output, unlike in the collected layouts, which
    // print nothing when the stream fails.
    if (item->Error) {
      base::Logf("error: {}", base::EscapeControlsKeepLines(item->Error->message()));
      return *item->Error;
    }
    std::string out;
    for (const auto& fi : item->Response.FileInfo) {
      // The newline is added after Shown, which would otherwise treat it as one more control
      // character on a terminal.
      if (keep(fi)) out += Shown(fi.Name, tty) + "\n";
    }
    // The rest of the listing, which nobody can read, is drained on the way out.
    if (!out.empty()) {
      if (auto r = wrappedStdout.Write(out); !r) return r.error();
    }
  }
  return base::Ok();
}

base::Result<> fileInfoRun(cli::Command&, const std::vector<std::string>& args) {
  const bool tty = getIsTty();
  auto uri = fixRelativePaths(args[0]);
  if (!uri) return uri.error();
  // A missing file can show up in two ways: as a not-found error, mapped here, or as a successful
  // reply with NotFound set, checked below.
  auto info = convertNotFoundErr(fileInfoCall(FileDataFor(*uri)));
  if (!info) return base::Wrap(info.error(), "getting file info");
  if (info->NotFound) return base::Errorf("{}: no such file", *uri);
  std::string out = fmt::format("name:\t{}\n", Shown(info->Name, tty));
  // Fields that say nothing are left out: a mode of 0, the size of a directory and empty metadata.
  if (info->Mode != 0) out += fmt::format("mode:\t{}\n", fileutil::FileModeString(info->Mode));
  out += fmt::format("mtime:\t{}\n", LocalTimeText(info->ModTime, "%Y-%m-%d %H:%M:%S"));
  if (!info->IsDir) out += fmt::format("size:\t{}\n", info->Size);
  if (!info->Meta.empty()) {
    out += "metadata:\n";
    for (const auto& [k, v] : info->Meta) {
      std::string entry = k + ": ";
      AppendValueText(entry, v);
      // The key and value go through Shown as one text, while the tabs and the newline stay
      // outside it and survive on a terminal.
      out += "\t\t\t" + Shown(entry, tty) + "\n";
    }
  }
  // The text is passed as an argument, not as the format, so braces in a file name or in metadata
  // are printed as they are.
  WriteStdout("{}", out);
  return base::Ok();
}

base::Result<> fileRmRun(cli::Command&, const std::vector<std::string>& args) {
  auto uri = fixRelativePaths(args[0]);
  if (!uri) return uri.error();
  // Nothing is queried first: the recursive choice travels with the request, and a refusal by the
  // host comes back as the error.
  kuvrpc::CommandDeleteFileData data{.Path = *uri, .Recursive = fileRmRecursive};
  if (auto r = kuvclient::FileDeleteCommand(rpcClient, data, &FileOpts()); !r) {
    return base::Wrap(r.error(), "removing file");
  }
  return base::Ok();
}

// Reads all input before sending one write, so input that fails or is too long leaves the file as
// it was.
base::Result<> fileWriteRun(cli::Command&, const std::vector<std::string>& args) {
  auto uri = fixRelativePaths(args[0]);
  if (!uri) return uri.error();
  // Its error already reads "reading input: ...".
  auto in = InputReader();
  if (!in) return in.error();
  std::string input;
  std::vector<char> buf(1 << 16);
  // Reads up to one byte past the limit to tell a full file from an overlong one. After exactly
  // 10485760 bytes, want is 1: end of input then accepts the write, and one more byte ends the
  // loop with 10485761 and fails the check below. want never reaches 0 inside the loop.
  while (input.size() <= static_cast<size_t>(kMaxFileSize)) {
    const size_t want = std::min(buf.size(), static_cast<size_t>(kMaxFileSize) + 1 - input.size());
    auto n = (*in)->Read(buf.data(), want);
    if (!n) {
      if (n.error().Is(base::ErrEOF())) break;
      return base::Wrap(n.error(), "reading input");
    }
    input.append(buf.data(), *n);
  }
  if (input.size() > static_cast<size_t>(kMaxFileSize)) {
    return base::Errorf("input exceeds maximum file size of {} bytes", kMaxFileSize);
  }
  kuvrpc::FileData data = FileDataFor(*uri);
  data.Data64 = base::Base64Encode(input);
  if (auto r = kuvclient::FileWriteCommand(rpcClient, data, &FileOpts()); !r) {
    return base::Wrap(r.error(), "writing file");
  }
  return base::Ok();
}

// Sends input in batches as it arrives, so a long-running producer reaches the file while it still
// runs. Batches already sent stay in the file if a later read, check or send fails.
base::Result<> fileAppendRun(cli::Command&, const std::vector<std::string>& args) {
  auto uri = fixRelativePaths(args[0]);
  if (!uri) return uri.error();
  // Before the file is looked at or made: input that is not there sends nothing.
  auto in = InputReader();
  if (!in) return in.error();
  auto info = ensureFile(FileDataFor(*uri));
  if (!info) return info.error();
  // Refused even when the input is empty. Passing this check means room starts above 0.
  if (info->Size >= kMaxFileSize) return base::Errorf("file already at maximum size ({} bytes)", kMaxFileSize);
  int64_t room = kMaxFileSize - info->Size;
  std::string pending;
  // Sends what is pending as one append. The room shrinks and the buffer empties only after
  // success; every caller returns on failure, so a failed batch is not sent twice.
  auto send = [&]() -> base::Result<> {
    kuvrpc::FileData data = FileDataFor(*uri);
    data.Data64 = base::Base64Encode(pending);
    if (auto r = kuvclient::FileAppendCommand(rpcClient, data, &FileOpts()); !r) {
      return base::Wrap(r.error(), "appending to file");
    }
    room -= static_cast<int64_t>(pending.size());
    pending.clear();
    return base::Ok();
  };
  char buf[kAppendBatch];
  for (;;) {
    auto n = (*in)->Read(buf, sizeof buf);
    if (!n) {
      if (n.error().Is(base::ErrEOF())) break;
      return base::Wrap(n.error(), "reading input");
    }
    // Checked before the bytes are added, and pending counts too, because room covers only what
    // has been sent. With 100 bytes of room and 60 pending, a read of 40 fits and one of 41 fails.
    if (static_cast<int64_t>(pending.size() + *n) > room) {
      return base::Errorf("append would exceed maximum file size of {} bytes", kMaxFileSize);
    }
    pending.append(buf, *n);
    // A short read only accumulates: two reads of 5000 bytes go out as one append of 10000.
    // Pending is below 8192 before each read, so a batch stays under 16384.
    if (pending.size() >= kAppendBatch) {
      if (auto r = send(); !r) return r;
    }
  }
  // End of input leaves less than a full batch behind, which is sent here. Empty input sends no
  // append, though ensureFile may already have created the file.
  if (!pending.empty()) return send();
  return base::Ok();
}

// Opens the receiving end first, then asks the host to stream into it, then copies to out until
// the stream ends.
base::Result<> streamReadFromFile(const kuvrpc::FileData& data, base::Writer& out) {
  const std::shared_ptr<streamclient::Broker> broker = rpcEndpoint ? rpcEndpoint->StreamBroker() : nullptr;
  if (!broker) return base::Error("stream broker not available");
  if (!data.Info) return base::Error("file info is required");
  if (rpcClientRouteId.empty()) return base::Error("no route id available");
  // The path must already be a full URI, as fixRelativePaths returns it, because its host names
  // the connection route the data comes from.
  const connparse::Connection conn = connparse::ParseURI(data.Info->Path);
  // Has to come before the request, which carries the meta returned here to tell the sender where
  // to stream to.
  auto [reader, meta] = broker->CreateStreamReader(rpcClientRouteId, std::string(kuvrpc::kConnRoutePrefix) + conn.Host, kFileStreamWindow);
  // Closing tells the writer the reader is gone, so it stops sending.
  struct CloseReader {
    // Declared before the request is sent, so the reader is also closed when the stream fails to
    // start or the file is missing.
    std::shared_ptr<streamclient::Reader> r;
    ~CloseReader() { (void)r->Close(); }
  } closer{reader};
  kuvrpc::CommandFileStreamData req{.Info = data.Info, .StreamMeta = meta};
  // Goes out without FileOpts, so the group's --timeout is not passed to this call.
  auto info = kuvclient::FileStreamCommand(rpcClient, req);
  if (!info) return base::Wrap(info.error(), "starting file stream");
  // A missing file streams nothing, which would read as an empty one.
  if (*info && (*info)->NotFound) return base::Errorf("{}: no such file", data.Info->Path);
  return copyStreamTo(*reader, out, kFileStreamWindow);
}

base::Result<> fileCatRun(cli::Command&, const std::vector<std::string>& args) {
  auto uri = fixRelativePaths(args[0]);
  if (!uri) return uri.error();
  if (auto r = streamReadFromFile(FileDataFor(*uri), wrappedStdout); !r) return base::Wrap(r.error(), "reading file");
  return base::Ok();
}

// Checks in the order missing, directory, size, so the message names the first reason that
// applies. A size equal to maxSize passes.
base::Result<kuvrpc::FileInfo> checkFileSize(const std::string& uri, int64_t maxSize) {
  auto info = convertNotFoundErr(fileInfoCall(FileDataFor(uri)));
  if (!info) return base::Wrap(info.error(), "getting file info");
  if (info->NotFound) return base::Errorf("{}: no such file", uri);
  if (info->IsDir) return base::Errorf("{}: is a directory", uri);
  if (info->Size > maxSize) {
    return base::Errorf("file size ({} bytes) exceeds maximum of {} bytes", info->Size, maxSize);
  }
  return info;
}

// The shared steps of cp and mv: resolve and check, log, then send.
base::Result<> copyOrMove(const std::vector<std::string>& args, bool move, bool merge, bool force) {
  // The destination is resolved only after the source's check went out.
  for (const std::string& arg : args) {
    // Both arguments are checked before any request, so a malformed destination fails without the
    // source having been queried.
    if (auto r = checkUtf8(arg); !r) return r;
  }
  auto src = fixRelativePaths(args[0]);
  if (!src) return base::Wrap(src.error(), "unable to parse src path");
  if (auto info = checkFileSize(*src, kMaxFileSize); !info) return info.error();
  auto dest = fixRelativePaths(args[1]);
  if (!dest) return base::Wrap(dest.error(), "unable to parse dest path");
  if (move) {
    base::Logf("Moving {} to {}; force: {}", *src, *dest, force);
  } else {
    base::Logf("Copying {} to {}; merge: {}, force: {}", *src, *dest, merge, force);
  }
  kuvrpc::CommandFileCopyData data{
      .SrcUri = *src,
      .DestUri = *dest,
      .Opts = kuvrpc::FileCopyOpts{.Overwrite = force, .Merge = merge, .Timeout = kFileCopyTimeoutMs}};
  // The same limit is given twice: inside the request for the copy itself, and here for the call
  // that waits for it. It comes to 365 days, and --timeout affects only the size check above.
  const kuvrpc::RpcOpts opts{.Timeout = kFileCopyTimeoutMs};
  if (move) {
    if (auto r = kuvclient::FileMoveCommand(rpcClient, data, &opts); !r) return base::Wrap(r.error(), "moving file");
  } else {
    if (auto r = kuvclient::FileCopyCommand(rpcClient, data, &opts); !r) return base::Wrap(r.error(), "copying file");
  }
  return base::Ok();
}

base::Result<> fileCpRun(cli::Command&, const std::vector<std::string>& args) {
  return copyOrMove(args, false, fileCpMerge, fileCpForce);
}

// Merge is fixed to false, since mv has no such flag; fileCpMerge belongs to cp alone.
base::Result<> fileMvRun(cli::Command&, const std::vector<std::string>& args) {
  return copyOrMove(args, true, false, fileMvForce);
}


// The group has no RunE of its own; it holds the subcommands and the shared --timeout flag.
// constinit requires constant initialization, so the texts in the lambda are not built during
// static start-up.
constinit cli::LazyCommand fileCmd([] {
  return cli::CommandSpec{
      .Use = "file",
      .Short = "manage files across local and remote systems",
      .Long = WithUriHelp(
          "Manage files across local and remote systems.\n"
          "    \n"
          "Vorn Terminal is capable of managing files from remote SSH hosts and your local\n"
          "computer. Files are addressed via URIs."),
  };
});

// Sets no Args, unlike the other subcommands, because the URI is optional here; fileListRun uses
// only the first argument.
constinit cli::LazyCommand fileListCmd([] {
  return cli::CommandSpec{
      .Use = "ls [uri]",
      .Aliases = {"list"},
      .Short = "list files",
      .Long = WithUriHelp("List files in a directory. By default, lists files in the current directory."),
      .Example = std::string("  kuv file ls ") + kExampleRemoteDir,
      .Needs = kNeedsEndpoint,  // a response stream
      .RunE = fileListRun,
  };
});

// ExactArgs(1) is what lets fileCatRun read args[0] unchecked; the same holds for info, rm, write
// and append.
constinit cli::LazyCommand fileCatCmd([] {
  return cli::CommandSpec{
      .Use = "cat [uri]",
      .Short = "display contents of a file",
      .Long = WithUriHelp("Display the contents of a file."),
      .Example = std::string("  kuv file cat ") + kExampleRemoteFile,
      .Args = cli::ExactArgs(1),
      .Needs = kNeedsEndpoint,  // reads a stream
      .RunE = fileCatRun,
  };
});

// Works through rpcClient alone, so it asks for the host; ls and cat also use rpcEndpoint and
// therefore ask for the endpoint.
constinit cli::LazyCommand fileInfoCmd([] {
  return cli::CommandSpec{
      .Use = "info [uri]",
      .Short = "show vorn file information",
      .Long = WithUriHelp("Show information about a file."),
      .Example = std::string("  kuv file info ") + kExampleRemoteFile,
      .Args = cli::ExactArgs(1),
      .Needs = kNeedsHost,
      .RunE = fileInfoRun,
  };
});

constinit cli::LazyCommand fileRmCmd([] {
  return cli::CommandSpec{
      .Use = "rm [uri]",
      .Short = "remove a file",
      .Long = WithUriHelp("Remove a file."),
      .Example = std::string("  kuv file rm ") + kExampleRemoteFile,
      .Args = cli::ExactArgs(1),
      .Needs = kNeedsHost,
      .RunE = fileRmRun,
  };
});

constinit cli::LazyCommand fileWriteCmd([] {
  return cli::CommandSpec{
      .Use = "write [uri]",
      .Short = "write stdin into a file (up to 10MB)",
      .Long = WithUriHelp("Write stdin into a file, buffering input (10MB total file size limit)."),
      .Example = "  echo 'hello' | kuv file write ./greeting.txt",
      .Args = cli::ExactArgs(1),
      .Needs = kNeedsHost,
      .RunE = fileWriteRun,
  };
});

// The limit covers the file's present size plus the input, while write counts the input alone.
constinit cli::LazyCommand fileAppendCmd([] {
  return cli::CommandSpec{
      .Use = "append [uri]",
      .Short = "append stdin to a file",
      .Long = WithUriHelp("Append stdin to a file, buffering input (10MB total file size limit)."),
      .Example = "  tail -f log.txt | kuv file append ./app.log",
      .Args = cli::ExactArgs(1),
      .Needs = kNeedsHost,
      .RunE = fileAppendRun,
  };
});

// The verb fills {0} and the remote URI {1}, giving one example from the remote and one to it, so
// cp and mv share the text.
std::string CopyMoveExample(std::string_view verb) {
  return fmt::format("  kuv file {0} {1} ./local-config.txt\n  kuv file {0} ./local-config.txt {1}", verb,
                     kExampleRemoteFile);
}

// ExactArgs(2) is what copyOrMove relies on when it reads args[0] and args[1].
constinit cli::LazyCommand fileCpCmd([] {
  return cli::CommandSpec{
      .Use = "cp [source-uri] [destination-uri]",
      .Aliases = {"copy"},
      .Short = "copy files between storage systems, recursively if needed",
      .Long = WithUriHelp("Copy files between different storage systems."),
      .Example = CopyMoveExample("cp"),
      .Args = cli::ExactArgs(2),
      .Needs = kNeedsHost,
      .RunE = fileCpRun,
  };
});

constinit cli::LazyCommand fileMvCmd([] {
  return cli::CommandSpec{
      .Use = "mv [source-uri] [destination-uri]",
      .Aliases = {"move"},
      .Short = "move files between storage systems",
      .Long = WithUriHelp("Move files between different storage systems. The source file will be deleted once the "
                          "operation completes successfully."),
      .Example = CopyMoveExample("mv"),
      .Args = cli::ExactArgs(2),
      .Needs = kNeedsHost,
      .RunE = fileMvRun,
  };
});

}  // namespace

// Binds the flags to the variables above, then builds the tree. The timeout sits on the group's
// persistent flags so that it serves all subcommands, and its default repeats the initial value of
// fileTimeout; change both together.
void registerFile(cli::Command& root) {
  fileCmd->PersistentFlags().Int64Var(&fileTimeout, "timeout", "t", 15000,
                                     "timeout in milliseconds for long operations");
  fileListCmd->Flags().BoolVar(&fileListLong, "long", "l", false, "use long listing format");
  fileListCmd->Flags().BoolVar(&fileListOne, "one", "1", false, "list one file per line");
  fileListCmd->Flags().BoolVar(&fileListFiles, "files", "f", false, "list files only");
  fileRmCmd->Flags().BoolVar(&fileRmRecursive, "recursive", "r", false, "remove directories recursively");
  fileCpCmd->Flags().BoolVar(&fileCpMerge, "merge", "m", false, "merge directories");
  fileCpCmd->Flags().BoolVar(&fileCpForce, "force", "f", false, "force overwrite of existing files");
  fileMvCmd->Flags().BoolVar(&fileMvForce, "force", "f", false, "force overwrite of existing files");

  root.AddCommand(*fileCmd);
  // A new subcommand must be added to this list as well as defined above, or it is never attached
  // to the group.
  for (cli::Command* c : {&*fileListCmd, &*fileCatCmd, &*fileInfoCmd, &*fileRmCmd, &*fileWriteCmd, &*fileAppendCmd,
                          &*fileCpCmd, &*fileMvCmd}) {
    fileCmd->AddCommand(*c);
  }
}

}  // namespace cmd
