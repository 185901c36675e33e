/*
 * Tests the URI split, the rebuilding of URIs from their parts and the replacement of the host
 * "current". The first two are tables run directly against ParseURI and Connection. The
 * replacement is tested once with a background context, where it has to fail for "current", and
 * once with contexts made by RequestContext, which carry a connection name the way a served
 * request does. Resolve flattens each outcome into one string, so that results and errors fit the
 * same table column.
 */
#include "pkg/remote/connparse/connparse.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "pkg/kuvrpc/rpccontext.h"

namespace connparse {
namespace {

// One input and the three fields expected from ParseURI, where an empty path means that none was
// written.
struct UriCase {
  std::string_view in;
  std::string_view scheme;
  std::string_view host;
  std::string_view path;
};

TEST(ConnParseTest, ParseURISplitsEveryWrittenForm) {
  const UriCase cases[] = {
      {"/etc/hosts", "kuv", "current", "/etc/hosts"},
      {"notes.txt", "kuv", "current", "notes.txt"},
      {"~/notes.txt", "kuv", "current", "~/notes.txt"},
      {"/~/notes.txt", "kuv", "local", "~/notes.txt"},
      {"//srv/etc/x", "kuv", "srv", "etc/x"},
      {"//srv/~/x", "kuv", "srv", "~/x"},
      {"kuv://srv/etc/x", "kuv", "srv", "/etc/x"},
      {"kuv://srv//etc/x", "kuv", "srv", "/etc/x"},
      {"kuv://srv/~/x", "kuv", "srv", "~/x"},
      {"kuv://srv/C:/Users", "kuv", "srv", "C:/Users"},
      {"kuv://srv/a", "kuv", "srv", "a"},
      {"kuv://srv", "kuv", "srv", ""},
      {"kuv://srv/", "kuv", "srv", "/"},
      {"kuv:///etc/x", "kuv", "local", "/etc/x"},
      {"kuv://user@host:2222/tmp", "kuv", "user@host:2222", "/tmp"},
      {"kuv://wsl://distro1/home/u", "kuv", "wsl://distro1", "/home/u"},
      {"//wsl://distro1/home/u", "kuv", "wsl://distro1", "/home/u"},
      {"s3://bucket/key/x", "s3", "bucket", "key/x"},
      {"wsl://distro1/home", "wsl", "distro1", "home"},
      // Relative forms written after kuv:// keep their form.
      {"kuv://srv/./a", "kuv", "srv", "./a"},
      {"kuv://srv/../a", "kuv", "srv", "../a"},
      {"kuv://srv/.\\a", "kuv", "srv", ".\\a"},
      {"kuv://srv/..\\a", "kuv", "srv", "..\\a"},
      {"kuv://srv/..", "kuv", "srv", ".."},
      {"kuv://srv/.a", "kuv", "srv", "/.a"},
      {"kuv://srv/d:", "kuv", "srv", "d:"},
      {"kuv://srv/1:", "kuv", "srv", "/1:"},
      {"kuv://srv/~", "kuv", "srv", "~"},
      // Only the short form and kuv:// get the leading slash rule and the wsl host.
      {"//srv/ab", "kuv", "srv", "ab"},
      {"s3://bucket/~/x", "s3", "bucket", "~/x"},
      {"s3://wsl://d/x", "s3", "wsl:", "/d/x"},
      {"s3://bucket", "s3", "bucket", ""},
      {"s3://bucket/", "s3", "bucket", "/"},
      // One leading "//" after the scheme is dropped.
      {"kuv:////srv/etc", "kuv", "srv", "/etc"},
      // An empty scheme counts as none written.
      {":///~/x", "kuv", "local", "~/x"},
      {"://srv/x", "kuv", "current", "srv/x"},
      // wsl:// with no distribution name is no wsl host.
      {"kuv://wsl:///x", "kuv", "local", "/wsl:///x"},
      {"//wsl://distro1", "kuv", "wsl://distro1", ""},
      {"", "kuv", "current", ""},
      {"//", "kuv", "local", ""},
  };
  for (const UriCase& c : cases) {
    // Names the input in a failure message, since all rows share the same three checks.
    SCOPED_TRACE(c.in);
    const Connection conn = ParseURI(c.in);
    EXPECT_EQ(conn.Scheme, c.scheme);
    EXPECT_EQ(conn.Host, c.host);
    EXPECT_EQ(conn.Path, c.path);
  }
}

TEST(ConnParseTest, PathWithHostAndFullURI) {
  struct Case {
    Connection conn;
    std::string_view pathWithHost;
    std::string_view fullUri;
  };
  const Case cases[] = {
      {{"kuv", "srv", "/etc/x"}, "srv/etc/x", "kuv://srv/etc/x"},
      {{"kuv", "srv", "~/x"}, "srv/~/x", "kuv://srv/~/x"},
      {{"kuv", "srv", ""}, "srv", "kuv://srv"},
      {{"kuv", "wsl://distro1", "/home/u"}, "wsl://distro1/home/u", "kuv://wsl://distro1/home/u"},
      {{"s3", "bucket", "key/x"}, "bucket/key/x", "s3://bucket/key/x"},
      {{"kuv", "", "/etc/x"}, "", "kuv://"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fullUri);
    EXPECT_EQ(c.conn.GetPathWithHost(), c.pathWithHost);
    EXPECT_EQ(c.conn.GetFullURI(), c.fullUri);
  }
  // A parsed kuv:// URI rebuilds to itself.
  for (std::string_view uri : {"kuv://srv/etc/x", "kuv://user@host:2222/tmp", "kuv://wsl://d/home", "kuv://srv/~/x"}) {
    // This holds for both kinds of path: "/etc/x" is joined to the host as it is, and "~/x" gets
    // back the slash that the split removed.
    EXPECT_EQ(ParseURI(uri).GetFullURI(), uri);
  }
}

TEST(ConnParseTest, OutsideARequestOnlyCurrentFails) {
  auto name = GetConnNameFromContext(rt::Background());
  // ASSERT rather than EXPECT, because the next check reads the error, which has to exist.
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().message(), "error getting rpc response handler from context");

  // "/etc/hosts" names no host, so it parses to "current" and needs the context. The expected
  // message has the outer text first and the cause after it.
  auto current = ParseURIAndReplaceCurrentHost(rt::Background(), "/etc/hosts");
  ASSERT_FALSE(current);
  EXPECT_EQ(current.error().message(),
            "error getting connection name from context: error getting rpc response handler from context");

  // A host that is not "current" needs no request.
  auto named = ParseURIAndReplaceCurrentHost(rt::Background(), "//srv/x");
  ASSERT_TRUE(named);
  // The path is "x" and not "/x", because the short form gets no leading slash.
  EXPECT_EQ(*named, (Connection{"kuv", "srv", "x"}));
}

// The context of a request served by an endpoint whose connection is conn.
rt::Context RequestContext(std::string_view conn) {
  kuvrpc::RpcContext rpcCtx;
  rpcCtx.Conn = std::string(conn);
  // The value is stored as a shared_ptr to a const RpcContext, the same type that
  // GetRequestRpcContext returns.
  return rt::WithValue(rt::Background(), kuvrpc::RequestRpcContextKey,
                       std::make_shared<const kuvrpc::RpcContext>(std::move(rpcCtx)));
}

// "scheme|host|path" of the resolved URI, or the error text.
std::string Resolve(std::string_view conn, std::string_view uri) {
  auto resolved = ParseURIAndReplaceCurrentHost(RequestContext(conn), uri);
  // The "error: " prefix keeps a failure from being mistaken for a resolved URI.
  if (!resolved) return "error: " + resolved.error().message();
  return resolved->Scheme + "|" + resolved->Host + "|" + resolved->Path;
}

TEST(ConnParseTest, CurrentHostBecomesTheRequestsConnection) {
  struct Case {
    std::string_view conn;
    std::string_view uri;
    std::string_view want;
  };
  const Case cases[] = {
      {"user@host:2222", "/etc/hosts", "kuv|user@host:2222|/etc/hosts"},
      {"user@host:2222", "notes.txt", "kuv|user@host:2222|notes.txt"},
      {"wsl://distro1", "~/x", "kuv|wsl://distro1|~/x"},
      // An endpoint without a connection name is the host's own machine.
      {"", "/etc/hosts", "kuv|local|/etc/hosts"},
      // Written hosts stay as they are.
      {"user@host", "//srv/x", "kuv|srv|x"},
      {"user@host", "/~/x", "kuv|local|~/x"},
      {"user@host", "kuv://current/tmp/x", "kuv|user@host|/tmp/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(Resolve(c.conn, c.uri), c.want);
  }
}

}  // namespace
}  // namespace connparse
