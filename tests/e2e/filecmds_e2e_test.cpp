// The real kuv program (KUV_BINARY) against the test host playing the file
// service: the `file` commands' requests, output and errors, the listing
// forms (the column form on a pseudo-terminal), appends gated on what the
// host received, and streamed reads under the reader's window.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/base64.h"
#include "pkg/json/json.h"
#include "pkg/kuvrpc/kuvrpctypes_file.h"
#include "pkg/testutil/joiningthread.h"
#include "pkg/util/shellutil/shelltest.h"
#include "tests/e2e/clientfixture.h"
#include "tests/testhost/testhost.h"

namespace {

using ::clientfixture::Env;
using ::clientfixture::Output;
using ::kuv::programtest::RunProgram;
using ::testing::HasSubstr;

// The size limit the tests probe from both sides, 10 * 1024 * 1024 bytes. The expected error texts
// and the cp replies spell the number out, so they must change together with it.
constexpr size_t kMax = 10485760;

class FileCommandsE2ETest : public clientfixture::ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    ASSERT_TRUE(host_->AddRoute("conn:local").ok());
  }

  // TZ is fixed because listings and info print local times; without it the expected texts would
  // depend on the machine's zone. HOME is work_ here, not the fixture's home_.
  Env RunEnv() const { return TokenEnv("", "", {{"HOME", work_}, {"TZ", "UTC"}}); }

  // kuv in the work directory, standard input from stdinPath (or nothing).
  Output Kuv(const std::vector<std::string>& args, const std::string& stdinPath = "/dev/null") {
    // The shell is there for the input redirection. After -c the first operand becomes $0, so
    // binary_ is $0 and the arguments are $1, $2 and so on: two arguments build exec "$0" "$1"
    // "$2" before the redirection. The quotes keep an argument with blanks in one piece, and exec
    // makes the exit code the program's own.
    std::string cmd = "exec \"$0\"";
    for (size_t i = 0; i < args.size(); ++i) cmd += " \"$" + std::to_string(i + 1) + "\"";
    cmd += " < '" + stdinPath + "'";
    std::vector<std::string> argv = {"/usr/bin/env", "-C", work_, "/bin/sh", "-c", cmd, binary_};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, RunEnv(), dir_.path());
  }

  // What a terminal of 80 columns shows of kuv run with args (words split
  // by the shell) in the work directory, then "<exit N>".
  std::string OnTerminal(const std::string& args) {
    Env env = RunEnv();
    std::map<std::string, std::string> penv(env.begin(), env.end());
    // stty gives the terminal the width that the column layout is tested against and turns echo
    // off. The echo after the program prints its exit status, which is also the sign that the run
    // is over.
    shellutil::shelltest::PtySession pty(
        {"/bin/sh", "-c", "stty cols 80 rows 24 -echo; \"$0\" " + args + "; echo \"<exit $?>\"", binary_}, penv,
        work_);
    if (!pty.started()) return "<not started>";
    // The marker counts only with its closing > and line end, so a read that stops in the middle
    // of "<exit 0" goes on waiting. The terminal turns the newline into \r\n.
    auto exited = [](const std::string& s) {
      const size_t at = s.find("<exit");
      return at != std::string::npos && s.find(">\r\n", at) != std::string::npos;
    };
    if (!pty.WaitFor(exited)) {
      return "<no exit> " + pty.output();
    }
    return pty.output();
  }

  // Makes an input file of size bytes in the scratch directory. A file of that name is truncated
  // first, so the append cases can reuse "in" with other lengths.
  std::string WriteInput(const std::string& name, size_t size) {
    const std::string path = dir_.path() + "/" + name;
    std::ofstream(path) << std::string(size, 'x');
    return path;
  }

  // The requests after the set-up, "command timeout data" each.
  std::vector<std::string> Sent(size_t from, bool withData = true) {
    std::vector<std::string> out;
    for (const kuvutil::RpcMessage& m : clientfixture::CommandRequests(*host_, from)) {
      // Usage counters and stream acknowledgements are left out, so the expected lists name just
      // the file requests. A line reads like "filedelete 15000ms {...}"; withData false drops the
      // JSON where base64 content would drown the order.
      if (m.Command == "kuvactivity" || m.Command == "streamdataack") continue;
      std::string line = m.Command + " " + std::to_string(m.Timeout) + "ms";
      if (withData && !m.Data.bytes.empty()) line += " " + m.Data.bytes;
      out.push_back(std::move(line));
    }
    return out;
  }
};

// The name goes through json::Marshal, so control characters in it reach the client as JSON
// escapes. The fixed modtime is what long listings show as Nov 14  2023 in UTC.
std::string Entry(std::string name, int64_t size, bool dir = false) {
  std::string e = R"({"name":)" + json::Marshal(name) + R"(,"size":)" + std::to_string(size) +
                  R"(,"modtime":1700000000000)";
  if (dir) e += R"(,"isdir":true)";
  return e + "}";
}

// One message of a listing stream; a reply with several of them makes the client join entries
// across messages.
std::string Items(const std::vector<std::string>& entries) {
  std::string s = R"({"fileinfo":[)";
  for (size_t i = 0; i < entries.size(); ++i) s += (i ? "," : "") + entries[i];
  return s + "]}";
}

// Each case installs its replies, runs the program once and compares exit code, output and the
// complete list of requests. The complete list also proves what was not sent: a copy one byte over
// the limit lists fileinfo and no filecopy.
TEST_F(FileCommandsE2ETest, InfoRmCopyMoveAndTheirErrors) {
  const std::string w = "kuv://local" + work_;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, testhost::Reply> replies;
    int code = 0;
    std::string out;
    std::string err;  // a substring of standard error
    std::vector<std::string> sent;
  };
  // The mode is decimal: 420 is octal 0644, shown as -rw-r--r--. The modtime is in milliseconds.
  // In meta, 1234567 is expected as 1.234567e+06 while 42 stays 42, and null shows as <nil>.
  const std::string fileInfo =
      R"({"name":"f.txt","size":12,"mode":420,"modtime":1709647629000,"meta":{"a":1234567,"b":null,"c":"t","d":42,"e":0.00001}})";
  const std::vector<Case> cases = {
      {.name = "info of a file with meta",
       .args = {"file", "info", "f.txt"},
       .replies = {{"fileinfo", {.Data = fileInfo}}},
       .out = "name:\tf.txt\nmode:\t-rw-r--r--\nmtime:\t2024-03-05 14:07:09\nsize:\t12\nmetadata:\n"
              "\t\t\ta: 1.234567e+06\n\t\t\tb: <nil>\n\t\t\tc: t\n\t\t\td: 42\n\t\t\te: 1e-05\n",
       .sent = {"fileinfo 15000ms {\"info\":{\"path\":\"" + w + "/f.txt\"}}"}},
      {.name = "info of a directory without mode or meta, with a time-out",
       .args = {"file", "-t", "700", "info", "/etc"},
       .replies = {{"fileinfo", {.Data = R"({"name":"etc","isdir":true,"size":-1,"modtime":0})"}}},
       .out = "name:\tetc\nmtime:\t1970-01-01 00:00:00\n",
       .sent = {R"(fileinfo 700ms {"info":{"path":"kuv://local/etc"}})"}},
      {.name = "info not found",
       .args = {"file", "info", "//myhost/x"},
       .replies = {{"fileinfo", {.Error = "NOTFOUND: no file"}}},
       .code = 1,
       .err = "Error: getting file info: file does not exist\n",
       .sent = {R"(fileinfo 15000ms {"info":{"path":"kuv://myhost/x"}})"}},
      {.name = "info notfound flag",
       .args = {"file", "info", "/~/x"},
       .replies = {{"fileinfo", {.Data = R"({"notfound":true})"}}},
       .code = 1,
       .err = "Error: kuv://local/~/x: no such file\n",
       .sent = {R"(fileinfo 15000ms {"info":{"path":"kuv://local/~/x"}})"}},
      {.name = "rm recursive",
       .args = {"file", "rm", "-r", "sub/"},
       .sent = {"filedelete 15000ms {\"path\":\"" + w + "/sub/\",\"recursive\":true}"}},
      {.name = "rm failure keeps NOTFOUND text",
       .args = {"file", "rm", "kuv://myhost/~/x"},
       .replies = {{"filedelete", {.Error = "NOTFOUND: gone"}}},
       .code = 1,
       .err = "Error: removing file: NOTFOUND: gone\n",
       .sent = {R"(filedelete 15000ms {"path":"kuv://myhost/~/x","recursive":false})"}},
      {.name = "cp of exactly the limit",
       .args = {"file", "cp", "-m", "a", "//h/b"},
       .replies = {{"fileinfo", {.Data = R"({"name":"a","size":10485760})"}}},
       .err = "Copying " + w + "/a to kuv://h/b; merge: true, force: false\n",
       .sent = {"fileinfo 15000ms {\"info\":{\"path\":\"" + w + "/a\"}}",
                "filecopy 31536000000ms {\"srcuri\":\"" + w +
                    "/a\",\"desturi\":\"kuv://h/b\",\"opts\":{\"merge\":true,\"timeout\":31536000000}}"}},
      {.name = "cp one byte over the limit",
       .args = {"file", "cp", "a", "b"},
       .replies = {{"fileinfo", {.Data = R"({"name":"a","size":10485761})"}}},
       .code = 1,
       .err = "Error: file size (10485761 bytes) exceeds maximum of 10485760 bytes\n",
       .sent = {"fileinfo 15000ms {\"info\":{\"path\":\"" + w + "/a\"}}"}},
      {.name = "cp of a directory",
       .args = {"file", "copy", "/d", "b"},
       .replies = {{"fileinfo", {.Data = R"({"name":"d","isdir":true})"}}},
       .code = 1,
       .err = "Error: kuv://local/d: is a directory\n",
       .sent = {R"(fileinfo 15000ms {"info":{"path":"kuv://local/d"}})"}},
      {.name = "mv forced, failing after its log line",
       .args = {"file", "mv", "-f", "/a", "/b"},
       .replies = {{"fileinfo", {.Data = R"({"name":"a","size":3})"}}, {"filemove", {.Error = "busy"}}},
       .code = 1,
       .err = "Moving kuv://local/a to kuv://local/b; force: true\nError: moving file: busy\n",
       .sent = {R"(fileinfo 15000ms {"info":{"path":"kuv://local/a"}})",
                R"(filemove 31536000000ms {"srcuri":"kuv://local/a","desturi":"kuv://local/b","opts":{"overwrite":true,"timeout":31536000000}})"}},
      {.name = "mv has no --merge",
       .args = {"file", "mv", "--merge", "a", "b"},
       .code = 1,
       .err = "Error: unknown flag: --merge\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [command, reply] : c.replies) host_->SetReply(command, reply);
    // The transcript grows over the whole test, so the mark limits Sent to this case's requests.
    const size_t mark = host_->Transcript().size();
    Output o = Kuv(c.args);
    // Put back to an empty reply, so that a size or error set for one case does not answer a later
    // one.
    for (const auto& [command, reply] : c.replies) host_->SetReply(command, {});
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.out, c.out);
    // A case without err matches whatever standard error holds, since an empty string is a
    // substring of everything.
    EXPECT_THAT(o.err, HasSubstr(c.err));
    EXPECT_EQ(Sent(mark), c.sent);
  }
}

// Exactly kMax bytes go out as a single filewrite. One byte more is refused with no request sent,
// so the length must be known before the host is contacted about the file.
TEST_F(FileCommandsE2ETest, WriteAcceptsTheLimitAndRefusesOneByteMore) {
  const std::string exact = WriteInput("exact", kMax);
  size_t mark = host_->Transcript().size();
  Output o = Kuv({"file", "write", "out.txt"}, exact);
  EXPECT_EQ(o.code, 0) << o.err;
  auto writes = host_->Received("filewrite");
  ASSERT_EQ(writes.size(), 1u);
  auto data = json::Unmarshal<kuvrpc::FileData>(writes[0].Data.bytes);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(data->Info->Path, "kuv://local" + work_ + "/out.txt");
  EXPECT_EQ(base::Base64Decode(data->Data64).value(), std::string(kMax, 'x'));

  mark = host_->Transcript().size();
  o = Kuv({"file", "write", "out.txt"}, WriteInput("over", kMax + 1));
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "Error: input exceeds maximum file size of 10485760 bytes\n");
  EXPECT_EQ(Sent(mark), std::vector<std::string>{});

  mark = host_->Transcript().size();
  // Without a stdinPath the input is /dev/null. Empty input still sends a filewrite, with no data
  // field in it.
  o = Kuv({"file", "write", "/e"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(Sent(mark), std::vector<std::string>{R"(filewrite 15000ms {"info":{"path":"kuv://local/e"}})"});
}

TEST_F(FileCommandsE2ETest, AppendCreatesAMissingFileAndSendsBatchesAsTheyFill) {
  const std::string fifo = dir_.path() + "/in.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The first fileinfo reports a missing file, later ones an empty file. That drives the order
  // expected at the end: fileinfo, filecreate, fileinfo again, then the appends.
  int infoCalls = 0;
  host_->SetReplyHandler([&](const kuvutil::RpcMessage& req) -> std::optional<testhost::Reply> {
    if (req.Command != "fileinfo") return std::nullopt;
    if (++infoCalls == 1) return testhost::Reply{.Error = "NOTFOUND: no such file"};
    return testhost::Reply{.Data = R"({"name":"app.log","size":0})"};
  });
  const size_t mark = host_->Transcript().size();
  Output o;
  // A writer that comes and goes lets a run still opening the pipe go on to
  // its end of input; the run's own time limit ends it in any case.
  testutil::JoiningThread run([&] { o = Kuv({"file", "append", "/app.log"}, fifo); },
                              [&] { base::UniqueFd unblock(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)); });
  {
    // Opening a FIFO for writing blocks until it has a reader, so the writes start once the run
    // has opened its input. The surrounding braces matter: leaving them closes w, which gives the
    // program its end of input, and without that Join would wait on a program still reading.
    base::UniqueFd w(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(w.valid());
    // Each piece goes only once the previous batch reached the host, so the
    // reads cannot merge.
    const size_t pieces[] = {8192, 8192, 3616};
    // 20000 bytes in all, with a different letter per piece. The last piece is shorter than 8192
    // and is not waited for; the pipe closes right after it.
    for (size_t i = 0; i < 3; ++i) {
      const std::string piece(pieces[i], static_cast<char>('a' + i));
      ASSERT_EQ(::write(w.get(), piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
      if (i < 2) {
        ASSERT_TRUE(host_->WaitForCommand("fileappend", i + 1).has_value());
      }
    }
  }
  // The thread assigns o, so it may be read only after the join.
  run.Join();
  EXPECT_EQ(o.code, 0) << o.err;
  std::vector<size_t> sizes;
  for (const auto& req : host_->Received("fileappend")) {
    auto d = json::Unmarshal<kuvrpc::FileData>(req.Data.bytes);
    sizes.push_back(base::Base64Decode(d->Data64)->size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{8192, 8192, 3616}));
  auto sent = Sent(mark, false);
  EXPECT_EQ(sent, (std::vector<std::string>{"fileinfo 15000ms", "filecreate 15000ms", "fileinfo 15000ms",
                                            "fileappend 15000ms", "fileappend 15000ms", "fileappend 15000ms"}));
  // The handler refers to infoCalls, a local of this test, and so is removed before that variable
  // goes away.
  host_->SetReplyHandler(nullptr);
}

// The room left is kMax minus the size the host reports. At kMax - 5, five bytes are appended and
// six are refused before any fileappend. A full file has its own message, and empty input succeeds
// without an append.
TEST_F(FileCommandsE2ETest, AppendLimits) {
  struct Case {
    std::string name;
    int64_t size;
    size_t input;
    int code;
    std::string err;
    size_t appends;
  };
  const std::vector<Case> cases = {
      {"file already full", static_cast<int64_t>(kMax), 10, 1, "Error: file already at maximum size (10485760 bytes)\n", 0},
      {"input beyond the room", static_cast<int64_t>(kMax) - 5, 6, 1,
       "Error: append would exceed maximum file size of 10485760 bytes\n", 0},
      {"input filling the room", static_cast<int64_t>(kMax) - 5, 5, 0, "", 1},
      {"empty input", 0, 0, 0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_->SetReply("fileinfo", {.Data = R"({"size":)" + std::to_string(c.size) + "}"});
    const size_t before = host_->Received("fileappend").size();
    Output o = Kuv({"file", "append", "/f"}, WriteInput("in", c.input));
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(host_->Received("fileappend").size() - before, c.appends);
  }
}

TEST_F(FileCommandsE2ETest, ListFormsWhenPiped) {
  const std::string long70(70, 'n');
  // The entries are split over two messages, so the expected output also shows that later messages
  // are printed in order of arrival.
  host_->SetReply("fileliststream",
                  {.Stream = {Items({Entry("a.txt", 5), Entry("dir/", 0, true)}),
                              Items({Entry("ctl\x01name", 0), Entry(long70, 123456)})}});
  size_t mark = host_->Transcript().size();
  Output o = Kuv({"file", "ls"});
  EXPECT_EQ(o.code, 0) << o.err;
  // Piped output keeps names as they are.
  EXPECT_EQ(o.out, "a.txt\ndir/\nctl\x01name\n" + long70 + "\n");
  EXPECT_EQ(Sent(mark), std::vector<std::string>{"fileliststream 2000ms {\"path\":\"kuv://local" + work_ +
                                                 "\",\"opts\":{}}"});

  // --files drops dir/, the one entry marked isdir.
  o = Kuv({"file", "ls", "--files", "-1", "sub"});
  EXPECT_EQ(o.out, "a.txt\nctl\x01name\n" + long70 + "\n");

  o = Kuv({"file", "list", "-l", "-t", "1"});
  EXPECT_EQ(o.code, 0) << o.err;
  // The name column is 60 wide at most (the 70-byte name is not cut); the
  // table pads each cell with tabs to the tab stop past its column's widest
  // cell: 71 characters for the names (two tabs after 60, one after 70), 9
  // for the sizes.
  const std::string tail = "\tNov 14  2023\n";
  // a.txt has 5 characters and gets 55 blanks to make 60; dir/ has 4 and gets 56. Sizes are
  // right-aligned in 8 characters, and a directory shows - in place of its size.
  EXPECT_EQ(o.out, "a.txt" + std::string(55, ' ') + "\t\t       5" + tail + "dir/" + std::string(56, ' ') +
                       "\t\t       -" + tail + "ctl\x01name" + std::string(52, ' ') + "\t\t       0" + tail +
                       long70 + "\t  123456" + tail);

  o = Kuv({"file", "ls", "-l", "-f"});
  EXPECT_THAT(o.out, ::testing::Not(HasSubstr("dir/")));
}

TEST_F(FileCommandsE2ETest, ListErrors) {
  // The stream delivers one entry and then fails. The plain list has printed that name by then and
  // keeps it; the long form prints nothing on standard output. Both exit 1.
  host_->SetReply("fileliststream", {.Error = "EC-TIME: timeout waiting for response",
                                     .Stream = {Items({Entry("first", 1)})}});
  Output o = Kuv({"file", "ls", "-t", "99999"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "first\n");
  EXPECT_THAT(o.err, HasSubstr("error: EC-TIME: timeout waiting for response\n"));
  EXPECT_TRUE(o.err.ends_with("Error: EC-TIME: timeout waiting for response\n")) << o.err;

  o = Kuv({"file", "ls", "-l"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
}

// A column is as wide as the longest name plus two. For 20 characters that is 22, and 80 / 22
// gives three columns; for 78 it is 80, so one name fills a row. The last cell of a row is padded
// as well, hence the blanks before \r\n.
TEST_F(FileCommandsE2ETest, ListColumnsOnATerminalOf80Columns) {
  struct Case {
    std::string name;
    std::vector<std::string> entries;
    std::string screen;
  };
  const std::string n78(78, 'y');
  const std::vector<Case> cases = {
      {"three columns of 22",
       {Entry("alpha", 1), Entry("b", 1), Entry(std::string(20, 'c'), 1), Entry("ctl\x1b[31m", 1),
        Entry("sub/", 0, true)},
       "alpha" + std::string(17, ' ') + "b" + std::string(21, ' ') + std::string(20, 'c') + "  \r\n" +
           "ctl?[31m" + std::string(14, ' ') + "sub/" + std::string(18, ' ') + "\r\n"},
      {"a name of 78 bytes: one per row", {Entry(n78, 1), Entry("z", 1)},
       n78 + "  \r\nz" + std::string(79, ' ') + "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_->SetReply("fileliststream", {.Stream = {Items(c.entries)}});
    EXPECT_EQ(OnTerminal("file ls"), c.screen + "<exit 0>\r\n");
  }
}

TEST_F(FileCommandsE2ETest, InfoOnATerminalShowsControlsAsQuestionMarksAsListDoes) {
  // The reply mixes escape, bell, tab, newline, DEL and the controls U+0085 and U+009B. The latter
  // two take two bytes each in UTF-8 and still show as one question mark.
  host_->SetReply("fileinfo", {.Data = R"({"name":"f\u001b]0;owned\u0007\u009b\t.txt","size":3,"modtime":0,)"
                                       R"("meta":{"k\u001b[2J":"v\u0085\n","n":["a\u007f",1]}})"});
  EXPECT_EQ(OnTerminal("file info f.txt"),
            "name:\tf?]0;owned???.txt\r\nmtime:\t1970-01-01 00:00:00\r\nsize:\t3\r\nmetadata:\r\n"
            "\t\t\tk?[2J: v??\r\n\t\t\tn: [a? 1]\r\n<exit 0>\r\n");

  // Piped, the texts stay as the host sent them.
  Output o = Kuv({"file", "info", "f.txt"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "name:\tf\x1b]0;owned\a\xc2\x9b\t.txt\nmtime:\t1970-01-01 00:00:00\nsize:\t3\nmetadata:\n"
                   "\t\t\tk\x1b[2J: v\xc2\x85\n\n\t\t\tn: [a\x7f 1]\n");
}

TEST_F(FileCommandsE2ETest, CatStreamsALargeFileWithinTheWindow) {
  std::string content;
  // Numbered lines make a lost, repeated or misplaced piece visible, which a run of one character
  // would hide.
  for (int i = 0; content.size() < 1500000; ++i) content += std::to_string(i) + "\n";
  host_->SetReply("filestream", {.Data = "null", .StreamWrite = content});
  const size_t mark = host_->Transcript().size();
  Output o = Kuv({"file", "cat", "big.txt"});
  EXPECT_EQ(o.code, 0) << o.err;
  // Compared inside EXPECT_TRUE so that a failure reports a length and not 1.5 MB of text.
  EXPECT_TRUE(o.out == content) << "got " << o.out.size() << " bytes";
  testhost::ByteStreamStats st = host_->WaitForByteStreamDone();
  EXPECT_TRUE(st.ReaderGone);
  // The writer may have at most one window of 262144 bytes unacknowledged. The content is about
  // 5.7 windows, so after the first one the rest needs at least five acknowledgements.
  EXPECT_LE(st.MaxInFlight, 262144);
  EXPECT_GT(st.Acks, 4);
  auto reqs = host_->Received("filestream");
  ASSERT_EQ(reqs.size(), 1u);
  auto data = json::Unmarshal<kuvrpc::CommandFileStreamData>(reqs[0].Data.bytes);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(data->Info->Path, "kuv://local" + work_ + "/big.txt");
  EXPECT_EQ(data->StreamMeta.RWnd, 262144);
  EXPECT_EQ(data->StreamMeta.WriterRouteId, "conn:local");
  EXPECT_FALSE(data->StreamMeta.ReaderRouteId.empty());
  EXPECT_EQ(reqs[0].Timeout, 5000);
  (void)mark;
}

TEST_F(FileCommandsE2ETest, CatEndedByAnErrorKeepsTheBytesBefore) {
  std::string big;
  // 700000 bytes are more than two windows of 262144, so the writer has to wait for the reader
  // before it can get to its error.
  for (int i = 0; big.size() < 700000; ++i) big += std::to_string(i) + "\n";
  struct Case {
    std::string name, content;
    bool errAtOnce;  // the error straight after the data, as a writer sends it
  };
  const Case kCases[] = {
      {"error once everything was read", "partial bytes", false},
      {"error right after the data", "partial bytes", true},
      {"error right after more than a window", big, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    host_->SetReply("filestream", {.Data = "null",
                                   .StreamWrite = c.content,
                                   .StreamWriteError = "disk gone",
                                   .StreamErrorAtOnce = c.errAtOnce});
    Output o = Kuv({"file", "cat", "/x"});
    EXPECT_EQ(o.code, 1);
    EXPECT_TRUE(o.out == c.content) << "got " << o.out.size() << " of " << c.content.size() << " bytes";
    EXPECT_EQ(o.err, "Error: reading file: stream error: disk gone\n");
  }

  // Here the request itself is refused, which gives the "starting file stream" text instead of
  // "stream error".
  host_->SetReply("filestream", {.Error = "no such host"});
  Output o = Kuv({"file", "cat", "//h/x"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "Error: reading file: starting file stream: no such host\n");
}

// A missing file streams nothing, which read as an empty file: `file cat
// remote.conf > local.conf` made an empty copy and exited 0.
TEST_F(FileCommandsE2ETest, CatOfAMissingFileFails) {
  // The stream is empty and ends without an error, so notfound in the reply is the one sign of the
  // missing file.
  host_->SetReply("filestream", {.Data = R"({"path":"/x/missing.conf","notfound":true})", .StreamWrite = ""});
  Output o = Kuv({"file", "cat", "/x/missing.conf"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: reading file: kuv://local/x/missing.conf: no such file\n");
  EXPECT_EQ(host_->Received("kuvactivity").back().Data.bytes, R"({"file":1,"file#error":1})");
}

}  // namespace
