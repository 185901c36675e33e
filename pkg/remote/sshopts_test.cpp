/*
 * Checks the parsing of SSH targets and their JSON form. Accepted inputs are split into user, host
 * and port and then written back with String(), so one row covers both directions. Refused inputs
 * must all give the same error message, and the last test pins which empty field JSON drops.
 */
#include "pkg/remote/sshopts.h"

#include <gtest/gtest.h>

namespace remote {
namespace {

TEST(SSHOptsTest, ParseOptsSplitsUserHostAndPort) {
  struct Case {
    std::string_view in;
    std::string_view user, host, port;
    std::string_view text;  // String() of the result
  };
  // The port is digits kept as text with no range check, so "00" and "65536" come back as written.
  // String() drops exactly "22". Extra "@" signs just before the host belong to neither part:
  // u@@@h:7 gives the user u and prints as u@h:7.
  const Case kCases[] = {
      {"host", "", "host", "", "host"},
      {"user@host:22", "user", "host", "22", "user@host"},
      {"user@host:2222", "user", "host", "2222", "user@host:2222"},
      {"a@b@host", "a@b", "host", "", "a@b@host"},
      {"dom\\u.s-r_1@10.0.0.1:0", "dom\\u.s-r_1", "10.0.0.1", "0", "dom\\u.s-r_1@10.0.0.1:0"},
      {"h-1.example.com:22", "", "h-1.example.com", "22", "h-1.example.com"},
      {"u@@host", "u", "host", "", "u@host"},
      // The user runs to the last "@": the host holds none.
      {"1@h", "1", "h", "", "1@h"},
      {"u@@@h:7", "u", "h", "7", "u@h:7"},
      {"a@b@c@d", "a@b@c", "d", "", "a@b@c@d"},
      {"u-@h", "u-", "h", "", "u-@h"},
      {"u.@h.", "u.", "h.", "", "u.@h."},
      {"A_\\@x", "A_\\", "x", "", "A_\\@x"},
      {"0:00", "", "0", "00", "0:00"},
      {"h-:65536", "", "h-", "65536", "h-:65536"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto r = ParseOpts(c.in);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->SSHUser, c.user);
    EXPECT_EQ(r->SSHHost, c.host);
    EXPECT_EQ(r->SSHPort, c.port);
    EXPECT_EQ(r->String(), c.text);
  }
}

TEST(SSHOptsTest, ParseOptsRefusesOtherForms) {
  using namespace std::string_view_literals;
  // The sv suffix keeps an embedded NUL inside the view: "u@h\0"sv has four characters, whereas a
  // view built from the plain literal would end at the NUL and hold the valid u@h.
  const std::string_view kRefused[] = {
      "", "user@host name", "-host", "user@-host", "host:", "host:22x", "@host", "user@", "host:22\n", "ho_st",
      "user@host:-1",
      // The user starts with a letter or digit; the host holds no "@" and at
      // most one ":", before digits only.
      "@@h", "-u@h", ".u@h", "_u@h", "x@y@-z:1", "u@h@", "h:1:2", "h::1", ":22", "u@:22", "u@h:", "h:+1",
      "u@h:1 ", " h", "u h@h", "u#@h", "h\xc3\xa9", "\xc3\xa9@h", "h/x", "h\n", "\nh", "u@h\0"sv, "\0h"sv,
  };
  for (std::string_view in : kRefused) {
    SCOPED_TRACE(in);
    auto r = ParseOpts(in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "invalid format of user@host argument");
  }
}

// Only the port is marked kOmitEmpty, so an empty user is still written.
TEST(SSHOptsTest, JsonLeavesOutAnEmptyPort) {
  EXPECT_EQ(json::Marshal(SSHOpts{"h", "u", ""}), R"({"sshhost":"h","sshuser":"u"})");
  EXPECT_EQ(json::Marshal(SSHOpts{"h", "", "2200"}),
            R"({"sshhost":"h","sshuser":"","sshport":"2200"})");
}

}  // namespace
}  // namespace remote
