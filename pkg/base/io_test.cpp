/*
 * Runs the stream layer against real pipes and temporary files where the kernel's behaviour
 * counts, and against scripted sources and writes where a short or interrupted call must happen on
 * demand. ChunkReader feeds ReadAll and ReadFull in small pieces, and ScriptedWrite takes the
 * place of write(2) under WriteAllLoop, so partial progress does not depend on timing. Error texts
 * are mostly compared in full, since callers show them as they are built here.
 */
#include "pkg/base/io.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "pkg/base/pipetest.h"

namespace base {
namespace {

using pipetest::Pipe;

// Hands out its text `step` bytes at a time, then fails or ends.
class ChunkReader : public Reader {
 public:
  ChunkReader(std::string data, size_t step, std::optional<Error> end = std::nullopt)
      : data_(std::move(data)), step_(step), end_(std::move(end)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // The end, or the given error, comes only once the whole text has been handed out, and comes
    // again on every later call. The step must be at least 1, or a read would return 0 bytes
    // without ending.
    if (pos_ == data_.size()) return end_ ? *end_ : ErrEOF();
    size_t k = std::min({n, step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
  std::optional<Error> end_;
};

TEST(IoTest, FdWriterAndReaderCarryLargePayloadsThroughAPipe) {
  Pipe p;
  std::string payload(1 << 20, '\0');  // far beyond the pipe's capacity: partial writes
  // i * 31 alone repeats every 256 bytes, so a block of 4096 bytes delivered out of order would
  // look right. i / 7 changes by 585 or 586 over that distance, 73 or 74 modulo 256, and gives it
  // away.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31 + i / 7);
  // Writing needs its own thread: once the pipe is full, write blocks until somebody reads.
  std::thread writer([&] {
    FdWriter w(p.w.get());
    auto n = w.Write(payload);
    EXPECT_TRUE(n);
    if (n) {
      EXPECT_EQ(*n, payload.size());
    }
    // Closing the write end is what lets ReadAll see the end of input; otherwise it would wait for
    // ever.
    p.w.reset();
  });
  FdReader r(p.r.get());
  auto got = ReadAll(r, payload.size());
  // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
  // that is still joinable ends the process.
  writer.join();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, payload);
  char c;
  auto eof = r.Read(&c, 1);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(eof.error().Is(ErrEOF()));
}

// With SIGPIPE ignored, writing to a pipe that has no reader returns EPIPE; the default action
// would kill the test process. The setting is process-wide and stays in force after the test.
TEST(IoTest, FdErrorsAreValuesWithSystemTexts) {
  ::signal(SIGPIPE, SIG_IGN);
  Pipe p;
  p.r.reset();
  FdWriter w(p.w.get());
  auto n = w.Write("x");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), fmt::format("write fd {}: broken pipe", p.w.get()));

  // -1 is no descriptor in any process, so the read fails with EBADF whatever else is open.
  FdReader bad(-1);
  char buf[4];
  auto r = bad.Read(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read fd -1: bad file descriptor");

  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EIO), "input/output error");
  EXPECT_EQ(ErrnoError("open /x", EACCES).message(), "open /x: permission denied");
}

// A write(2) that follows a script: each step takes at most `take` bytes, or
// fails with `err` (take < 0).
struct ScriptedWrite {
  struct Step {
    ssize_t take;
    int err = 0;
  };
  std::vector<Step> steps;
  std::string_view data;
  std::string got;
  size_t calls = 0;

  ssize_t operator()(size_t done) {
    // A call beyond the script fails the test and returns an error other than EINTR, which the
    // loop would retry without end.
    if (calls >= steps.size()) {
      ADD_FAILURE() << "write called after the script ended";
      errno = EBADF;
      return -1;
    }
    const Step s = steps[calls++];
    if (s.take < 0) {
      errno = s.err;
      return -1;
    }
    const size_t k = std::min(static_cast<size_t>(s.take), data.size() - done);
    // Bytes are copied from position done, so a loop that resumed at the wrong place would leave
    // the wrong text in got.
    got.append(data.substr(done, k));
    return static_cast<ssize_t>(k);
  }
};

TEST(IoTest, WriteAllLoopRetriesShortAndInterruptedWritesAndStopsOnNoProgress) {
  using Step = ScriptedWrite::Step;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int want;         // the returned errno, 0 for success
    size_t wantBytes;  // how much of "abcdefgh" reached the descriptor
  };
  // In the interrupted case, 2 bytes are taken, two EINTR steps leave done at 2, and the last step
  // takes the other 6: four calls for 8 bytes. The failing cases end at their last step, so a
  // retry would run past the script.
  const Case kCases[] = {
      {"one write", {{8}}, 0, 8},
      {"short writes", {{3}, {1}, {4}}, 0, 8},
      {"interrupted between short writes", {{2}, {-1, EINTR}, {-1, EINTR}, {6}}, 0, 8},
      {"a write that takes nothing", {{5}, {0}}, EIO, 5},
      {"an error after a prefix", {{4}, {-1, EPIPE}}, EPIPE, 4},
      {"an error at once", {{-1, ENOSPC}}, ENOSPC, 0},
  };
  const std::string_view data = "abcdefgh";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedWrite w{c.steps, data};
    // w is passed as an lvalue, so the loop works on this very object and got and calls can be
    // read afterwards.
    EXPECT_EQ(WriteAllLoop(data.size(), w), c.want);
    EXPECT_EQ(w.got, data.substr(0, c.wantBytes));
    EXPECT_EQ(w.calls, c.steps.size());
  }
  ScriptedWrite none{{}, ""};
  EXPECT_EQ(WriteAllLoop(0, none), 0);  // nothing to write: no system call
  EXPECT_EQ(none.calls, 0u);
}

TEST(IoTest, WriteAllAndPWriteAllReportTheFailedOperation) {
  ::signal(SIGPIPE, SIG_IGN);
  Pipe p;
  p.r.reset();
  auto w = WriteAll(p.w.get(), "x", "write /some/pipe");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "write /some/pipe: broken pipe");
  EXPECT_EQ(WriteAllFd(p.w.get(), "x", 1), EPIPE);
  EXPECT_TRUE(WriteAll(p.w.get(), "", "write /some/pipe"));  // nothing to write: no error

  char path[] = "/tmp/kuv-io-test-XXXXXX";
  // mkstemp fills in the name. Once it is unlinked the file lives on through the descriptor alone
  // and vanishes when f closes, even if an ASSERT ends the test early.
  UniqueFd f(::mkstemp(path));
  ASSERT_TRUE(f.valid());
  ::unlink(path);
  ASSERT_TRUE(WriteAll(f.get(), "0123456789", "write f"));
  ASSERT_TRUE(PWriteAll(f.get(), "abc", 4, "write f"));
  ASSERT_TRUE(WriteAll(f.get(), "XY", "write f"));  // the file offset did not move with pwrite
  char buf[16] = {};
  // Ten digits are written, "abc" replaces positions 4 to 6, and "XY" follows at 10, where the
  // first write had left the offset: 12 bytes.
  ASSERT_EQ(::pread(f.get(), buf, sizeof buf, 0), 12);
  EXPECT_EQ(std::string_view(buf, 12), "0123abc789XY");
  auto bad = PWriteAll(p.w.get(), "x", 0, "write /some/pipe");  // a pipe has no offsets
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "write /some/pipe: illegal seek");
}

TEST(IoTest, UniqueFdClosesWhatItOwns) {
  int raw;
  {
    Pipe p;
    raw = p.r.get();
    UniqueFd moved = std::move(p.r);
    EXPECT_FALSE(p.r.valid());
    EXPECT_EQ(moved.get(), raw);
    EXPECT_EQ(::fcntl(raw, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  }
  // moved was destroyed at the end of the block and closed the descriptor; raw is only its number,
  // so fcntl now fails.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(IoTest, ReadAllHonoursItsCapAndPassesErrorsOn) {
  // With a cap of 4, ReadAll asks for 5 bytes and gets 3, asks for 2 and gets 1, then asks for 1
  // and meets the end. The five-byte text below returns 2 in the second round, which makes 5 and
  // breaks the cap.
  ChunkReader exact("abcd", 3);
  auto r = ReadAll(exact, 4);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "abcd");

  ChunkReader over("abcde", 3);
  r = ReadAll(over, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "input exceeds 4 bytes");

  const Error broken("connection reset");
  ChunkReader failing("ab", 1, broken);
  r = ReadAll(failing, 100);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(broken));

  // Even with a cap of 0 one byte is asked for, and the end of input that answers it makes the
  // result an empty text, not an error.
  StringReader empty("");
  r = ReadAll(empty, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
}

TEST(IoTest, ReadFullTellsCleanEndFromTruncation) {
  char buf[4];
  // One byte per read makes ReadFull loop. The first call takes "abcd"; the second finds only "ef"
  // and ends inside its unit; the third ends before its first byte and so gets the plain EOF.
  ChunkReader whole("abcdef", 1);
  ASSERT_TRUE(ReadFull(whole, buf, 4));
  EXPECT_EQ(std::string_view(buf, 4), "abcd");
  auto r = ReadFull(whole, buf, 4);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrUnexpectedEOF()));
  EXPECT_EQ(r.error().message(), "unexpected EOF");
  r = ReadFull(whole, buf, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrEOF()));
  EXPECT_EQ(r.error().message(), "EOF");
}

TEST(IoTest, StringReaderAndWriter) {
  StringReader sr("hello");
  char buf[3];
  EXPECT_EQ(*sr.Read(buf, 3), 3u);
  // Only 2 of the 5 bytes are left: a short count is a success, and the end is reported by the
  // read after it.
  EXPECT_EQ(*sr.Read(buf, 3), 2u);
  EXPECT_EQ(sr.remaining(), 0u);
  EXPECT_TRUE(sr.Read(buf, 3).error().Is(ErrEOF()));
  StringWriter sw;
  ASSERT_TRUE(sw.Write("ab"));
  ASSERT_TRUE(sw.Write("c"));
  EXPECT_EQ(sw.str(), "abc");
}

}  // namespace
}  // namespace base

namespace base {
namespace {

// What may be written at a path every user shares: a regular file of ours
// with one name. A second name, which another user can give one of our
// files there, makes it one we must not write.
TEST(IoTest, CheckOwnSharedFileTakesOnlyARegularFileOfOursWithOneLink) {
  char tmpl[] = "/tmp/iotest_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string file = dir + "/f", link = dir + "/second", other = dir + "/other";
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid());
  EXPECT_TRUE(CheckOwnSharedFile(fd.get(), file));

  ASSERT_EQ(::link(file.c_str(), link.c_str()), 0);
  // The link count belongs to the file, not to a name, so the descriptor opened through the first
  // name sees the second one; removing it brings the count back to 1.
  auto r = CheckOwnSharedFile(fd.get(), link);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + link + ": has 2 links");
  ASSERT_EQ(::unlink(link.c_str()), 0);
  EXPECT_TRUE(CheckOwnSharedFile(fd.get(), file));

  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  r = CheckOwnSharedFile(d.get(), dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + dir + ": not a regular file");

  // Giving a file to another user takes privilege, so this part runs only as root. The file is
  // regular and has one link, which leaves the owner as the only reason to refuse it.
  if (::geteuid() == 0) {
    UniqueFd theirs(::open(other.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    ASSERT_TRUE(theirs.valid());
    ASSERT_EQ(::fchown(theirs.get(), 54321, 54321), 0);
    r = CheckOwnSharedFile(theirs.get(), other);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "open " + other + ": owned by another user");
  }
  (void)::unlink(file.c_str());
  (void)::unlink(other.c_str());
  (void)::rmdir(dir.c_str());
}

}  // namespace
}  // namespace base
