#include "pkg/base/io.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

namespace base {
namespace {

struct Pipe {
  UniqueFd r, w;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) Panic("pipe2 failed");
    r.reset(fds[0]);
    w.reset(fds[1]);
  }
};

// Hands out its text `step` bytes at a time, then fails or ends.
class ChunkReader : public Reader {
 public:
  ChunkReader(std::string data, size_t step, std::optional<Error> end = std::nullopt)
      : data_(std::move(data)), step_(step), end_(std::move(end)) {}
  Result<size_t> Read(char* buf, size_t n) override {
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
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31 + i / 7);
  std::thread writer([&] {
    FdWriter w(p.w.get());
    auto n = w.Write(payload);
    EXPECT_TRUE(n);
    if (n) {
      EXPECT_EQ(*n, payload.size());
    }
    p.w.reset();
  });
  FdReader r(p.r.get());
  auto got = ReadAll(r, payload.size());
  writer.join();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, payload);
  char c;
  auto eof = r.Read(&c, 1);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(eof.error().Is(ErrEOF()));
}

TEST(IoTest, FdErrorsAreValuesWithSystemTexts) {
  ::signal(SIGPIPE, SIG_IGN);
  Pipe p;
  p.r.reset();
  FdWriter w(p.w.get());
  auto n = w.Write("x");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), fmt::format("write fd {}: broken pipe", p.w.get()));

  FdReader bad(-1);
  char buf[4];
  auto r = bad.Read(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read fd -1: bad file descriptor");

  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EIO), "input/output error");
  EXPECT_EQ(ErrnoError("open /x", EACCES).message(), "open /x: permission denied");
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
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(IoTest, ReadAllHonoursItsCapAndPassesErrorsOn) {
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

  StringReader empty("");
  r = ReadAll(empty, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
}

TEST(IoTest, ReadFullTellsCleanEndFromTruncation) {
  char buf[4];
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
