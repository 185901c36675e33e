#include "pkg/faviconcache/faviconcache.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "pkg/base/base64.h"
#include "pkg/testutil/child.h"
#include "pkg/testutil/tempdir.h"

namespace faviconcache {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
// An upper bound for waits that normally end much sooner; a passing run does not sit it out.
constexpr auto kWait = std::chrono::seconds(20);

// The exit code of the shell command, or -1 when it did not end in time.
int Run(const std::string& cmd) {
  testutil::Child sh({"/bin/sh", "-c", cmd}, testutil::ProcessEnv());
  // A command that reads its input sees the end of it at once instead of blocking.
  sh.CloseStdin();
  // Key generation may outlast Wait's own patience; the output's end is the shell's.
  std::string out;
  if (!sh.ReadToEnd(&out, std::chrono::minutes(2))) return -1;
  return sh.Wait();
}

// Binds to port 0, for which the kernel picks an unused port, and reads the choice back. The
// socket is closed before returning so that openssl can bind the port; until something does, a
// connection to it is refused, which CertificatesAreVerified uses.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  // In and out: getsockname reads the buffer's size here and writes back the length of the
  // address.
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A test CA, a certificate for localhost signed by it, and `openssl s_server
// -HTTP` on loopback serving the files of one directory; each file holds a
// whole response (status line, headers, body). The default CA and leaf have
// P-256 keys; with rsaChain, RSA keys and an intermediate CA between them,
// the leaf names only DNS:localhost, the server sends the chain out of order
// (root, then intermediate) and the root also sits in a hashed directory,
// trust/.
class TlsServer {
 public:
  // The ASSERT_ macros return from Start alone, not from the calling test. port stays 0 until the
  // certificates exist, which is how a test can notice a failed setup.
  void Start(bool rsaChain = false) {
    // With an empty dir the paths below would lie in the root directory.
    ASSERT_FALSE(dir.empty());
    std::ofstream(dir + "/ext.cnf") << (rsaChain ? "subjectAltName=DNS:localhost\n"
                                                 : "subjectAltName=DNS:localhost,IP:127.0.0.1\n")
                                    << "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    // Read only by the rsaChain commands: without CA:TRUE the intermediate would not be accepted
    // as the issuer of the leaf.
    std::ofstream(dir + "/ca.cnf") << "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n";
    // -nodes leaves the keys unencrypted, so neither these commands nor the server ask for a
    // passphrase.
    std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // {0} is the directory, {1} the key options. other-ca.pem signs nothing; it is there to be
    // trusted in place of ca.pem, so that verification has to fail.
    std::string cmds = fmt::format(
        "cd {0} && openssl req -x509 {1} -keyout ca.key -out ca.pem -days 2 -subj /CN=kuv-test-ca && "
        "openssl req {1} -keyout leaf.key -out leaf.csr -subj /CN=localhost && "
        "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 2 "
        "-extfile ext.cnf && "
        "openssl req -x509 {1} -keyout other.key -out other-ca.pem -days 2 -subj /CN=other-ca",
        dir, ec);
    // Replaces the commands above as a whole, so no other-ca.pem exists here. The trust directory
    // receives the root alone, so the leaf verifies only by way of the intermediate the server
    // sends. rehash adds the hash-named links by which OpenSSL finds a CA in a directory.
    if (rsaChain) {
      cmds = fmt::format(
          "cd {0} && openssl req -x509 {1} -keyout ca.key -out ca.pem -days 2 -subj /CN=kuv-test-rsa-root && "
          "openssl req {1} -keyout int.key -out int.csr -subj /CN=kuv-test-rsa-intermediate && "
          "openssl x509 -req -in int.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out int.pem -days 2 "
          "-extfile ca.cnf && "
          "openssl req {1} -keyout leaf.key -out leaf.csr -subj /CN=localhost && "
          "openssl x509 -req -in leaf.csr -CA int.pem -CAkey int.key -CAcreateserial -out leaf.pem -days 2 "
          "-extfile ext.cnf && "
          "cat ca.pem int.pem > chain.pem && mkdir trust && cp ca.pem trust/ && openssl rehash trust",
          dir, "-newkey rsa:2048 -nodes");
    }
    // The commands are joined by &&, so the first one to fail ends the list and gives the exit
    // code.
    ASSERT_EQ(Run(cmds + " >/dev/null 2>&1"), 0);
    port = FreePort();
    std::string portText = std::to_string(port), accept = "127.0.0.1:" + portText;
    fs::create_directory(dir + "/www");
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", accept, "-cert", dir + "/leaf.pem",
                                     "-key", dir + "/leaf.key", "-HTTP"};
    if (rsaChain) argv.insert(argv.end(), {"-cert_chain", dir + "/chain.pem"});
    // -HTTP opens the requested path relative to the working directory, hence www: a request for
    // /favicon.ico gets the file Serve writes there, and the keys lie outside it.
    openssl = std::make_unique<testutil::Child>(argv, testutil::ProcessEnv(),
                                                testutil::ChildOptions{.SearchPath = true, .Dir = dir + "/www"});
    ASSERT_TRUE(openssl->ok()) << openssl->StartError();
    std::optional<std::string> line;
    // s_server prints ACCEPT once it listens; a fetch started earlier could be refused. kWait
    // bounds the wait for one line, not the whole loop.
    while ((line = openssl->ReadLine(kWait)) && *line != "ACCEPT") {
    }
    ASSERT_TRUE(line) << "no ACCEPT banner from the server: " << openssl->Stderr();
    // What it says about each connection must not fill the pipe and stall it.
    drain = std::thread([out = openssl->StdoutReader()] {
      // The thread holds its own reader and does not touch this object, since Stop resets openssl
      // while the thread may still be running. It ends when Read reports the end of the output or
      // an error.
      char buf[4096];
      while (out->Read(buf, sizeof buf).value_or(0) > 0) {
      }
    });
  }
  // The process must end before the join, because the end of its output is what ends the drain
  // thread. A second call finds no child and nothing to join, so the destructor may follow an
  // explicit Stop.
  void Stop() {
    if (openssl && openssl->ok()) {
      ::kill(openssl->pid(), SIGTERM);
      openssl->Wait();
    }
    openssl.reset();
    if (drain.joinable()) drain.join();
  }
  ~TlsServer() { Stop(); }
  // Each line of head must bring its own line end; the "\r\n" added here is the empty line that
  // closes the head. The temporary stream is closed at the end of the statement, so the file is
  // complete when Serve returns.
  void Serve(const std::string& head, const std::string& body) {
    std::ofstream(dir + "/www/favicon.ico", std::ios::binary) << head << "\r\n" << body;
  }
  std::string Url() const { return fmt::format("https://localhost:{}/favicon.ico", port); }

  // Must stay before dir, whose initializer uses it: members are initialized in the order of their
  // declaration.
  testutil::TempDir tmp;
  std::string dir = tmp.path();
  int port = 0;
  std::unique_ptr<testutil::Child> openssl;
  std::thread drain;
};

// Set from SetUpTestSuite to TearDownTestSuite; null outside them.
TlsServer* server = nullptr;

class FaviconFetchTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. SIGPIPE is ignored because a write to a
  // connection the peer has closed would otherwise kill the test process.
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);
    server = new TlsServer;
    server->Start();
    ::setenv("SSL_CERT_FILE", (server->dir + "/ca.pem").c_str(), 1);
  }
  static void TearDownTestSuite() {
    server->Stop();
    delete server;
    server = nullptr;
  }
};

// 16 bytes of signature and chunk start plus 40 of filler, 56 in all, the Content-Length of the
// first case. The explicit length 16 is needed because the literal holds NUL bytes, at which it
// would otherwise be cut.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(40, '\x01');

TEST_F(FaviconFetchTest, ResponsesOfALocalHttpsServer) {
  // Start's own assertions do not stop this test, so a setup that got no port is caught here.
  ASSERT_GT(server->port, 0);
  std::string big(kMaxBodyLen, 'x'), over(kMaxBodyLen + 1, 'x');
  struct Case {
    std::string name, head, body, want, err;
  };
  // An empty err marks a case that must succeed. The sizes in the errors are Base64 lengths:
  // 196609 bytes are 65536 groups of three and one byte over, so 65537 * 4 = 262148; 10000000
  // bytes give 3333334 * 4 = 13333336. The "announced huge" body is a single byte, so its error
  // shows that the announced length is judged before the body is read; otherwise it would be an
  // unexpected EOF. Cases without a length end when the server closes the connection.
  const Case kCases[] = {
      {"png", "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 56\r\n", kPng,
       "data:image/png;base64," + base::Base64Encode(kPng), ""},
      {"sniffed", "HTTP/1.0 200 OK\r\n", kPng, "data:image/png;base64," + base::Base64Encode(kPng), ""},
      {"type kept whole", "HTTP/1.1 200 OK\r\nContent-Type: image/x-icon; q=1\r\n", "ico",
       "data:image/x-icon; q=1;base64,aWNv", ""},
      {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n", "",
       "", fmt::format("non-OK HTTP status: 404 fetching {}", server->Url())},
      {"html", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n", "<html></html>", "",
       "unexpected MIME type: text/html"},
      {"limit", fmt::format("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: {}\r\n", big.size()), big,
       "data:image/png;base64," + base::Base64Encode(big), ""},
      {"over by one", fmt::format("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: {}\r\n", over.size()),
       over, "", "favicon too large: 262148 bytes"},
      {"over, no length", "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n", over, "",
       "favicon too large: 262148 bytes"},
      {"announced huge", "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 10000000\r\n", "x", "",
       "favicon too large: 13333336 bytes"},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 100\r\n", "x", "",
       fmt::format("error reading favicon data from {}: unexpected EOF", server->Url())},
      // The head ends at its first empty line, not at a CRLF CRLF in the body.
      {"LF head", "HTTP/1.0 200 OK\nContent-Type: image/png\n", "a\r\n\r\nb",
       "data:image/png;base64," + base::Base64Encode("a\r\n\r\nb"), ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    server->Serve(c.head, c.body);
    auto r = fetchFavicon("localhost", server->port);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

TEST_F(FaviconFetchTest, CertificatesAreVerified) {
  server->Serve("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n", kPng);
  ASSERT_TRUE(fetchFavicon("127.0.0.1", server->port));  // the address is in the certificate too
  ::setenv("SSL_CERT_FILE", (server->dir + "/other-ca.pem").c_str(), 1);
  // Same server and same response as before; only the trusted CA differs, so the failure can come
  // from nothing else.
  auto r = fetchFavicon("localhost", server->port);
  ::setenv("SSL_CERT_FILE", (server->dir + "/ca.pem").c_str(), 1);
  // Asserted after ca.pem is trusted again, since a failing ASSERT_ leaves the test at once and
  // later tests of the suite rely on that setting.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with(
      fmt::format("error fetching favicon from {}: tls: failed to verify certificate: ", server->Url())))
      << r.error().message();
  // Nothing listens on this port, so the failure comes from connecting rather than from the
  // handshake.
  auto refused = fetchFavicon("localhost", FreePort());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("error fetching favicon from https://localhost:"), std::string::npos);
}

// RSA keys, an intermediate CA, a chain sent out of order, the trust store
// as a hashed directory: verified; an address the certificate does not name
// is refused even though the DNS name on the same server verifies.
TEST(FaviconChainTest, RsaChainThroughAnIntermediateFromACaDirectory) {
  ::signal(SIGPIPE, SIG_IGN);
  TlsServer rsa;
  rsa.Start(/*rsaChain=*/true);
  rsa.Serve("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n", kPng);
  const char* file = ::getenv("SSL_CERT_FILE");
  // Copied, because the pointer from getenv need not stay valid once the environment is changed.
  // Empty stands for a variable that was not set.
  const std::string savedFile = file != nullptr ? file : "";
  ::unsetenv("SSL_CERT_FILE");
  ::setenv("SSL_CERT_DIR", (rsa.dir + "/trust").c_str(), 1);

  auto ok = fetchFavicon("localhost", rsa.port);
  // The chain is as good as for localhost; what fails is the match of the name.
  auto byAddress = fetchFavicon("127.0.0.1", rsa.port);
  ::setenv("SSL_CERT_DIR", (rsa.dir + "/nothing-here").c_str(), 1);
  // The directory does not exist, so no root is found for a chain that has just verified.
  auto untrusted = fetchFavicon("localhost", rsa.port);

  ::unsetenv("SSL_CERT_DIR");
  if (!savedFile.empty()) ::setenv("SSL_CERT_FILE", savedFile.c_str(), 1);
  // The environment is restored and the server stopped before the first assertion that could leave
  // the test.
  rsa.Stop();
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, "data:image/png;base64," + base::Base64Encode(kPng));
  for (const auto* r : {&byAddress, &untrusted}) {
    ASSERT_FALSE(*r);
    EXPECT_NE(r->error().message().find(": tls: failed to verify certificate: "), std::string::npos)
        << r->error().message();
  }
}

TEST_F(FaviconFetchTest, FirstLookupIsEmptyThenTheDataUrl) {
  server->Serve("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n", kPng);
  std::atomic<int> fetches{0};
  int port = server->port;
  // The cache passes a host without its port, and the default fetcher would go to 443, so the
  // test's port is supplied here. fetches is declared before the cache and thus outlives it, as
  // the tasks use it by reference.
  FaviconCache cache({.fetch = [&, port](const std::string& host) {
    ++fetches;
    return fetchFavicon(host, port);
  }});
  std::string url = fmt::format("https://localhost:{}/some/page", port);
  EXPECT_EQ(cache.GetFavicon(url), "");
  EXPECT_EQ(cache.GetFavicon(url), "");  // still in flight, or just done: never a second fetch
  ASSERT_TRUE(cache.WaitIdle(kWait));
  EXPECT_EQ(cache.GetFavicon(url), "data:image/png;base64," + base::Base64Encode(kPng));
  EXPECT_EQ(fetches, 1);
  ASSERT_TRUE(cache.GetFromCache("localhost"));  // cached under the host, without the port
}

// The fetches block at a gate, open, so that the number running together can be observed. mu
// guards open, running and most, and all of these are declared before the cache, whose destructor
// waits for tasks that use them.
TEST(FaviconCacheTest, AtMostFiveFetchesAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int running = 0, most = 0;
  FaviconCache cache({.fetch = [&](const std::string&) -> base::Result<std::string> {
    std::unique_lock<std::mutex> lock(mu);
    most = std::max(most, ++running);
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    --running;
    return std::string("data:image/png;base64,AA==");
  }});
  for (int i = 0; i < 6; ++i) EXPECT_EQ(cache.GetFavicon(fmt::format("https://h{}.example/", i)), "");
  // The fetch waiting for a slot counts as in flight too. The count is exact because none can
  // finish before the gate opens.
  EXPECT_EQ(cache.InFlight(), 6u);
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return running == 5; }));
    // The sixth has been started and waits for a slot; give it every chance
    // to (wrongly) run before the gate opens.
    EXPECT_FALSE(cv.wait_for(lock, 100ms, [&] { return running > 5; }));
    open = true;
  }
  cv.notify_all();
  ASSERT_TRUE(cache.WaitIdle(kWait));
  EXPECT_EQ(most, 5);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(cache.GetFavicon(fmt::format("https://h{}.example/", i)), "data:image/png;base64,AA==");
  }
}

// Time moves only through clock.Advance, so the age of an entry is exact and the test does not
// wait for it.
TEST(FaviconCacheTest, EntriesAreRefreshedAfterADayAndFailuresCachedAsEmpty) {
  rt::ManualClock clock;
  std::atomic<int> fetches{0};
  std::atomic<bool> fail{false};
  FaviconCache cache({.clock = &clock, .fetch = [&](const std::string&) -> base::Result<std::string> {
                        ++fetches;
                        if (fail) return base::Error("non-OK HTTP status: 404 fetching x");
                        return std::string("data:image/png;base64,Bw==");
                      }});
  cache.SetInCache("site.example", {"data:old", clock.WallNow()});
  clock.Advance(23h);
  EXPECT_EQ(cache.GetFavicon("https://site.example/"), "data:old");
  EXPECT_EQ(cache.InFlight(), 0u);
  // 23 + 1 = 24 hours to the minute: an entry exactly at the limit already counts as stale.
  clock.Advance(1h);
  EXPECT_EQ(cache.GetFavicon("https://site.example/"), "data:old");  // stale, refresh started
  ASSERT_TRUE(cache.WaitIdle(kWait));
  EXPECT_EQ(fetches, 1);
  // The new entry is dated by the same clock, so it is fresh and this lookup starts nothing.
  EXPECT_EQ(cache.GetFavicon("https://site.example/"), "data:image/png;base64,Bw==");

  fail = true;
  EXPECT_EQ(cache.GetFavicon("https://down.example/"), "");
  ASSERT_TRUE(cache.WaitIdle(kWait));
  EXPECT_EQ(cache.GetFavicon("https://down.example/"), "");
  EXPECT_EQ(fetches, 2);  // not asked again within the day
  // The lookup alone returns "" for a missing entry as well; this shows that the failure was
  // stored.
  auto item = cache.GetFromCache("down.example");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->Data, "");
}

// A fetcher that throws differs from one that returns an error: the error is cached as "", the
// exception leaves no entry. WaitIdle succeeds only if the host was released all the same.
TEST(FaviconCacheTest, APanickingFetchReleasesItsHostAndStoresNothing) {
  FaviconCache cache({.fetch = [](const std::string&) -> base::Result<std::string> {
    throw std::runtime_error("boom");
  }});
  EXPECT_EQ(cache.GetFavicon("https://p.example/"), "");
  ASSERT_TRUE(cache.WaitIdle(kWait));
  EXPECT_FALSE(cache.GetFromCache("p.example"));
}

TEST(FaviconCacheTest, UnusableUrlsStartNothing) {
  std::atomic<int> fetches{0};
  FaviconCache cache({.fetch = [&](const std::string&) -> base::Result<std::string> {
    ++fetches;
    return std::string();
  }});
  // The first two parse but have no host, the other three do not parse; both ways must give "" and
  // leave the fetcher alone.
  for (std::string url : {"example.com/x", "mailto:a@b", "http://h:port/", "\x01://x", ":nothing"}) {
    EXPECT_EQ(cache.GetFavicon(url), "");
  }
  EXPECT_EQ(cache.InFlight(), 0u);
  // A fetch that had already finished would leave InFlight at 0 too, so the calls are counted as
  // well.
  EXPECT_EQ(fetches, 0);
}

TEST(FaviconUrlTest, HostsAndFetchUrls) {
  struct Case {
    std::string url, host, err;
  };
  // "//host.example/x" has an authority though no scheme, so it yields a host, whereas
  // "example.com/x" is just a path. The invalid port is quoted with its colon.
  const Case kCases[] = {
      {"https://Example.COM:8443/a?b#c", "Example.COM", ""},
      {"https://[::1]:443/x", "::1", ""},
      {"https://user:pw@host.example/x", "host.example", ""},
      {"//host.example/x", "host.example", ""},
      {"example.com/x", "", ""},
      {"mailto:a@b", "", ""},
      {"http://h:port/", "", "invalid port \":port\" after host"},
      {"http://[::1/", "", "missing ']' in host"},
      {":x", "", "missing protocol scheme"},
      {"http://a\nb/", "", "invalid control character in URL"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    auto r = URLHostname(c.url);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.host);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
  // URLHostname drops the brackets of an IPv6 host, so FaviconURL has to put them back.
  EXPECT_EQ(FaviconURL("::1", 443), "https://[::1]/favicon.ico");
  EXPECT_EQ(FaviconURL("h.example", 443), "https://h.example/favicon.ico");
  EXPECT_EQ(FaviconURL("h.example", 8443), "https://h.example:8443/favicon.ico");
}

}  // namespace
}  // namespace faviconcache
