// The job manager's start-up in process: the token line and the socket
// directory; the real program is tested in tests/e2e_jobmanager.
#include "pkg/jobmanager/jobmanagerstart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "pkg/base/io.h"
#include "pkg/testutil/tempdir.h"

namespace jobmanager {
namespace {

// --- the token line ------------------------------------------------------------

class PipeReader final : public base::Reader {
 public:
  // The test keeps the descriptor and reads from it again once the reader is done.
  explicit PipeReader(int fd) : r_(fd) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return r_.Read(buf, n); }

 private:
  base::FdReader r_;
};

TEST(ReadJobAuthToken, TheLineRules) {
  struct Case {
    std::string name, input;
    std::string want, wantErr;
  };
  // A row passes when the token equals want or, with wantErr set, when the error text is exactly
  // that. "no newline" fails though its token is complete, since the line never ended; "too long"
  // has 20 + 70,000 bytes before its newline, past the limit of 65,536.
  const Case kCases[] = {
      {"plain", "Vorn-JobAccessToken:secret-tok\nrest", "secret-tok", ""},
      {"blanks everywhere", " \t Vorn-JobAccessToken: \t secret-tok  \r\nrest", "secret-tok", ""},
      {"no newline", "Vorn-JobAccessToken:secret-tok", "", "error reading from stdin: EOF"},
      {"other case", "vorn-jobaccesstoken:secret-tok\n", "", "invalid token format: expected 'Vorn-JobAccessToken:'"},
      {"other prefix", "Vorn-JobToken:secret-tok\n", "", "invalid token format: expected 'Vorn-JobAccessToken:'"},
      {"blank before the colon", "Vorn-JobAccessToken :secret-tok\n", "",
       "invalid token format: expected 'Vorn-JobAccessToken:'"},
      {"prefix only", "Vorn-JobAccessToken:   \n", "", "empty job auth token"},
      {"empty line", "\n", "", "invalid token format: expected 'Vorn-JobAccessToken:'"},
      {"too long", "Vorn-JobAccessToken:" + std::string(70000, 'x') + "\n", "", "error reading from stdin: line too long"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    base::UniqueFd rd(p[0]);
    // A thread, because "too long" is more than a Linux pipe holds by default (65,536 bytes):
    // written from the test's own thread, it would block before the reader starts. Closing the
    // write end gives "no newline" its end of input.
    std::thread writer([&] {
      (void)!::write(p[1], c.input.data(), c.input.size());
      ::close(p[1]);
    });
    auto got = readJobAuthToken(rt::Background(), std::make_shared<PipeReader>(rd.get()));
    writer.join();
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
      // Nothing past the line was taken.
      char rest[8] = {};
      // Eight bytes are asked for and exactly the four of "rest" must come. The writer has been
      // joined, so they are already in the pipe; a reader that fetched ahead would have left
      // fewer.
      EXPECT_EQ(::read(rd.get(), rest, sizeof rest), 4);
      EXPECT_EQ(std::string(rest, 4), "rest");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.wantErr);
      // Rows such as "other case" carry "secret-tok" after a bad prefix, so an error that quoted
      // the line would be caught here.
      EXPECT_EQ(got.error().message().find("secret"), std::string::npos) << "the line leaked into the error";
    }
  }
}

// The write end stays open and nothing is written, so neither a line nor an end of input can come:
// the call can return only through the context, which is cancelled beforehand.
TEST(ReadJobAuthToken, TheContextEndsTheWait) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  cancel();
  auto got = readJobAuthToken(ctx, std::make_shared<PipeReader>(p[0]));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "context canceled");
  // The abandoned reader ends with the pipe.
  ::close(p[1]);
}

// --- the socket directory ----------------------------------------------------------

TEST(EnsurePrivateDir, OnlyARealDirectoryOfOursWithoutGroupOrOtherAccess) {
  testutil::TempDir tmp;
  const std::string root = tmp.path();
  ASSERT_FALSE(root.empty());
  const uid_t me = ::getuid();
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;  // what is there before
    uid_t owner;                                    // whom it must belong to
    bool ok;
  };
  // The directory in "someone else's" is really the test's own and is checked against uid me + 1,
  // so no second user is needed. "ours and open to all" calls chmod as well, because the umask
  // cuts mkdir's mode: 0777 under 022 gives 0755.
  const Case kCases[] = {
      {"missing", [](const std::string&) {}, me, true},
      {"ours and private", [](const std::string& d) { ::mkdir(d.c_str(), 0700); }, me, true},
      {"ours and open to all", [](const std::string& d) { ::mkdir(d.c_str(), 0777), ::chmod(d.c_str(), 0777); }, me,
       true},
      {"someone else's", [](const std::string& d) { ::mkdir(d.c_str(), 0700); }, me + 1, false},
      {"a link to a private directory",
       [&](const std::string& d) {
         ::mkdir((d + ".real").c_str(), 0700);
         ::symlink((d + ".real").c_str(), d.c_str());
       },
       me, false},
      {"a file", [](const std::string& d) { ::close(::open(d.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)); }, me,
       false},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string dir = root + "/d" + std::to_string(++n);
    c.make(dir);
    auto r = EnsurePrivateDir(dir, c.owner);
    struct stat st {};
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      // lstat, so that a link in the directory's place would not count as one.
      ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    } else {
      ASSERT_FALSE(r.ok());
      // The owner named is me in each failing row: the directory's for "someone else's", the
      // link's own for the link and the file's for the file.
      EXPECT_EQ(r.error().message(),
                "\"" + dir + "\" is not a private directory of this user (owner uid " + std::to_string(me) + ")");
      if (c.name == "a link to a private directory") {
        ASSERT_EQ(::stat((dir + ".real").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
      }
    }
  }
}

}  // namespace
}  // namespace jobmanager
