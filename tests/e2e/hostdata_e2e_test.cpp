// The real kuv program (KUV_BINARY) against the test host: the commands that
// read and write the host's metadata, configuration and variables, the block
// and host queries, and backgrounds. Per command, what the host received and
// what the user saw.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/base64.h"
#include "pkg/base/strings.h"
#include "pkg/json/json.h"
#include "pkg/kuvrpc/kuvrpctypes_file.h"
#include "pkg/kuvutil/rpcdata.h"
#include "pkg/testutil/child.h"
#include "pkg/util/shellutil/shelltest.h"
#include "tests/e2e/clientfixture.h"
#include "tests/testhost/testhost.h"

namespace {

using ::clientfixture::Env;
using ::clientfixture::Output;
using ::kuv::programtest::RunProgram;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Fixed ids, so that requests can be compared as whole strings. SetUp's resolveids reply hands
// them out, and BaseEnv puts the block and tab ids into the environment.
constexpr std::string_view kBlockId = "f3b1c7a2-5a4e-4c1b-9d2e-0c8b9a7d6e5f";
constexpr std::string_view kClientId = "0d4c3b2a-1f0e-4d9c-8b7a-6a5b4c3d2e1f";
constexpr std::string_view kTabId = "a0459921-cc1a-48cc-ae7b-5f4821e1c9e1";
const std::string kBlockRef = "block:" + std::string(kBlockId);

// Reads in binary, so bytes come back unchanged. A file that cannot be opened reads as an empty
// string.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// SHA-256 of the bytes added, as sha256sum prints it.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  // The context is a raw pointer freed by the destructor, so a copy would free it a second time.
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  // Cutting the input into pieces does not change the digest, which lets a caller feed a long text
  // bit by bit.
  void Add(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }
  // Ends the digest, so it is called once, after the last Add. SHA-256 gives 32 bytes, printed as
  // 64 lower-case digits.
  std::string Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    std::string out;
    for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
  }

 private:
  // Owned by the object from construction to destruction.
  EVP_MD_CTX* ctx_;
};

// Runs argv on a new pseudo-terminal as its controlling terminal and
// standard streams (output processing off, so the bytes are the program's
// own), until the program ends.
Output RunOnTerminal(const std::vector<std::string>& argv, const Env& env) {
  // The child takes its environment as KEY=VALUE strings.
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  testutil::Child child(argv, std::move(envStrings), {.Terminal = true, .RawTerminal = true});
  Output o;
  // A program that did not start is recorded as a test failure, and the caller gets a default
  // Output. In a normal run err stays empty too, because standard error is the same terminal and
  // its text lands in out.
  if (!child.ok()) {
    ADD_FAILURE() << child.StartError();
    return o;
  }
  // After 60 seconds the child is killed, so that the Wait below comes back and one hung program
  // does not hold up the whole run.
  if (!child.ReadToEnd(&o.out, std::chrono::seconds(60))) {
    ADD_FAILURE() << "program on the terminal did not end";
    ::kill(child.pid(), SIGKILL);
  }
  o.code = child.Wait();
  return o;
}

// Adds canned ids, an environment that carries them, and a cursor per command over the requests
// the host received. Sent and SentMessages return what arrived since the last look and move the
// cursor on. A request that no check has read therefore turns up in the next check for that
// command, and an empty result speaks for the span since the last look.
class HostDataE2ETest : public clientfixture::ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    // The host resolves the short forms relative to the calling block.
    host_->SetReply("resolveids",
                    {.Data = R"({"resolvedids":{"this":"block:)" + std::string(kBlockId) + R"(","2":"block:)" +
                             std::string(kBlockId) + R"(","client":"client:)" + std::string(kClientId) +
                             R"(","tab":"tab:)" + std::string(kTabId) + R"("}})"});
  }

  // A token for kBlockId together with the block and tab ids, as the client would find them inside
  // a block. extra goes in last and so wins over both.
  Env BaseEnv(const Env& extra = {}) const {
    Env e = TokenEnv(kBlockId, "",
                     {{"VORNTERM_BLOCKID", std::string(kBlockId)}, {"VORNTERM_TABID", std::string(kTabId)}});
    for (const auto& [k, v] : extra) e[k] = v;
    return e;
  }
  // Erases the variable instead of setting it to an empty value, for cases where the client must
  // find it unset.
  Env WithoutVar(const std::string& name) const {
    Env e = BaseEnv();
    e.erase(name);
    return e;
  }

  using ClientTest::Kuv;
  // Needs the using declaration above: this overload would otherwise hide the base's two-argument
  // Kuv that it calls.
  Output Kuv(std::vector<std::string> args) { return Kuv(std::move(args), BaseEnv()); }
  // The command words, then a case's own arguments.
  Output KuvPlus(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return Kuv(std::move(args));
  }

  // The data of the requests with that command since the last call for it.
  std::vector<std::string> Sent(std::string_view command) {
    std::vector<std::string> out;
    auto all = host_->Received(command);
    // A command not looked at before starts at 0, so its first call returns what has arrived since
    // the test began. The reference lets the assignment after the loop move the stored cursor.
    size_t& seen = seen_[std::string(command)];
    for (size_t i = seen; i < all.size(); ++i) out.push_back(all[i].Data.bytes);
    seen = all.size();
    return out;
  }
  std::vector<kuvutil::RpcMessage> SentMessages(std::string_view command) {
    auto all = host_->Received(command);
    // The cursor is the one Sent uses: a request returned by either function is not returned by
    // the other later.
    size_t& seen = seen_[std::string(command)];
    std::vector<kuvutil::RpcMessage> out(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    seen = all.size();
    return out;
  }
  // Writes content to a file in the scratch directory and returns its path. A second call with the
  // same name replaces the content.
  std::string File(const std::string& name, std::string_view content) {
    const std::string p = dir_.path() + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  // Per command, how many of the host's received requests the checks have already read.
  std::map<std::string, size_t> seen_;
};

// --- setmeta, setconfig -------------------------------------------------------

TEST_F(HostDataE2ETest, SetMetaSendsEachValueAsItsGrammarSays) {
  struct Case {
    std::vector<std::string> args;
    std::string meta;
  };
  // An empty value and the word null both send null. 010 is read as octal and gives 8, while 08
  // cannot be octal and gives decimal 8. 9223372036854775807 is the largest signed 64-bit integer
  // and stays exact. With a=1 followed by a/b=2 the later path replaces the plain value by an
  // object. Object keys go out sorted, so f and e arrive as e and f.
  const Case kCases[] = {
      {{"foo="}, R"({"foo":null})"},
      {{"foo=null"}, R"({"foo":null})"},
      {{"n=010"}, R"({"n":8})"},
      {{"n=0x1F"}, R"({"n":31})"},
      {{"n=1_000"}, R"({"n":1000})"},
      {{"n=1e3"}, R"({"n":1000})"},
      {{"n=08"}, R"({"n":8})"},
      {{"n=12345678901234567890"}, R"({"n":12345678901234567000})"},  // too big: a float
      {{"n=9223372036854775807"}, R"({"n":9223372036854775807})"},
      {{"s=yes", "t=true"}, R"({"s":"yes","t":true})"},
      {{"a/b/c=1"}, R"({"a":{"b":{"c":1}}})"},
      {{"a=1", "a/b=2"}, R"({"a":{"b":2}})"},
      // Numbers inside JSON reach the host as they were written.
      {{"x=[12345678901234567890]"}, R"({"x":[12345678901234567890]})"},
      {{R"(x={"f":1.50,"e":2E3})"}, R"({"x":{"e":2E3,"f":1.50}})"},
      // JSON has no number for these words: they stay words.
      {{"x=nan", "y=-Infinity", "z=INF"}, R"({"x":"nan","y":"-Infinity","z":"INF"})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args[0]);
    Output o = KuvPlus({"setmeta", "-b", kBlockRef}, c.args);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "metadata set\n");
    EXPECT_EQ(o.err, "");
    // Comparing the whole list also proves that one run sent a single setmeta, and it moves the
    // cursor on for the next case.
    EXPECT_EQ(Sent("setmeta"), std::vector<std::string>{R"({"oref":")" + kBlockRef + R"(","meta":)" + c.meta + "}"});
  }
  // A full reference needs no resolution.
  EXPECT_TRUE(Sent("resolveids").empty());
  // One counter message arrives per run, so the last one belongs to the last case and still says
  // 1.
  auto counters = Sent("kuvactivity");
  ASSERT_FALSE(counters.empty());
  EXPECT_EQ(counters.back(), R"({"setmeta":1})");
}

// Bad arguments must be found before the first request. The pair ok=1 stands before the broken j={
// to show that a good value is not sent ahead of a bad one.
TEST_F(HostDataE2ETest, SetMetaRefusesBadInputBeforeSendingAnything) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case kCases[] = {
      {{"setmeta", "foo"}, "Error: invalid meta set: \"foo\"\n"},
      {{"setmeta", "ok=1", "j={"}, "Error: invalid json value: "},
      {{"setmeta"}, "Error: no metadata keys specified\n"},
      {{"setmeta", "--json", "/nonexistent/m.json"},
       "Error: reading JSON file: open /nonexistent/m.json: no such file or directory\n"},
      {{"setconfig", "bad"}, "Error: invalid meta set: \"bad\"\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args.back());
    std::vector<std::string> args = c.args;
    // The block goes in right behind the command word: setmeta foo becomes setmeta -b, the
    // reference, then foo. With a full reference given, a resolveids request would be a surprise.
    args.insert(args.begin() + 1, {"-b", kBlockRef});
    Output o = Kuv(args);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    // A prefix is enough because the invalid json message goes on with further text.
    EXPECT_THAT(o.err, StartsWith(c.err));
  }
  EXPECT_TRUE(Sent("setmeta").empty());
  EXPECT_TRUE(Sent("setconfig").empty());
  EXPECT_TRUE(Sent("resolveids").empty());
}

TEST_F(HostDataE2ETest, SetMetaMergesArgumentsIntoItsJsonFile) {
  // big does not fit a signed 64-bit integer and 0.10 has a trailing zero; both must reach the
  // host as they stand in the file.
  const std::string file = File("m.json", R"({"x": 1, "big": 12345678901234567890, "nested": {"a": 1}, "f": 0.10})");
  const std::string empty = File("empty.json", "{}");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string meta;
  };
  // Merging works on top-level keys. nested/b=2 replaces the file's whole nested object, so its a
  // is gone and {"b":2} remains. x=null takes x out because the file has it; with nothing to take
  // out, the null itself is sent and the host gets to clear the key.
  const Case kCases[] = {
      {"null removes from the file",
       {"--json", file, "x=null", "nested/b=2"},
       R"({"big":12345678901234567890,"f":0.10,"nested":{"b":2}})"},
      {"an empty file keeps the null", {"--json", empty, "x=null"}, R"({"x":null})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Output o = KuvPlus({"setmeta", "-b", kBlockRef}, c.args);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(Sent("setmeta"), std::vector<std::string>{R"({"oref":")" + kBlockRef + R"(","meta":)" + c.meta + "}"});
  }

  // "-" reads standard input.
  Env env = BaseEnv();
  // After -c the shell's $0 is the program and $1 the block reference. 1e400 is beyond the range
  // of a double, so it can arrive as 1e400 only if the number is carried as text.
  Output o = RunProgram(
      {"/bin/sh", "-c", R"(printf '{"y": 1e400, "z": [1.0]}' | "$0" setmeta -b "$1" --json - w=2)", binary_, kBlockRef},
      env, dir_.path());
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "metadata set\n");
  EXPECT_EQ(Sent("setmeta"),
            std::vector<std::string>{R"({"oref":")" + kBlockRef + R"(","meta":{"w":2,"y":1e400,"z":[1.0]}})"});

  // A file holding null or a list is refused.
  for (std::string_view content : {"null", "[1]"}) {
    SCOPED_TRACE(content);
    Output bad = Kuv({"setmeta", "-b", kBlockRef, "--json", File("bad.json", content), "a=1"});
    EXPECT_EQ(bad.code, 1);
    // null is valid JSON and gets a message of its own, while a list fails as a parsing error.
    // Neither run may send a setmeta, even though a=1 is fine by itself.
    EXPECT_THAT(bad.err, content == "null" ? StartsWith("Error: JSON file must contain an object, not null\n")
                                           : StartsWith("Error: parsing JSON file: "));
  }
  EXPECT_TRUE(Sent("setmeta").empty());
}

// Without -b the client asks the host to resolve "this", passing the block id from its
// environment, and then sends the change. The host's error is printed behind a prefix, and the
// usage counter is still sent, with an extra setmeta#error entry.
TEST_F(HostDataE2ETest, SetMetaResolvesThisAndReportsTheHostsError) {
  host_->SetReply("setmeta", {.Error = "no such block"});
  Output o = Kuv({"setmeta", "view=term"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: setting metadata: no such block\n");
  EXPECT_EQ(Sent("resolveids"),
            std::vector<std::string>{R"({"blockid":")" + std::string(kBlockId) + R"(","ids":["this"]})"});
  auto req = SentMessages("setmeta");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].Timeout, 2000);
  EXPECT_EQ(Sent("kuvactivity"), std::vector<std::string>{R"({"setmeta":1,"setmeta#error":1})"});
}

// Arguments follow the same grammar as setmeta, but the settings are sent as the plain object,
// without oref or meta around it. No block is involved, hence no resolveids.
TEST_F(HostDataE2ETest, SetConfigSendsThePlainSettings) {
  Output o = Kuv({"setconfig", "term:fontsize=12", "ai:name=x", "j=[1.50]", "a/b=true"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "config set\n");
  EXPECT_EQ(Sent("setconfig"),
            std::vector<std::string>{R"({"a":{"b":true},"ai:name":"x","j":[1.50],"term:fontsize":12})"});
  EXPECT_TRUE(Sent("resolveids").empty());
  // JSON has no number for it: the word stays a word.
  o = Kuv({"setconfig", "term:fontsize=Infinity"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(Sent("setconfig"), std::vector<std::string>{R"({"term:fontsize":"Infinity"})"});

  // From here on the host refuses, so this comes after the runs that must succeed.
  host_->SetReply("setconfig", {.Error = "read-only"});
  o = Kuv({"setconfig", "x=1"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "Error: setting config: read-only\n");
}

// --- getmeta ------------------------------------------------------------------

TEST_F(HostDataE2ETest, GetMetaPrintsWhatWasAskedWithTheHostsNumbers) {
  // The keys are chosen around the prefix bg: bg, bg:opacity and bg:x belong to bg:*, whereas bgx
  // does not, since the colon is part of the match. The large integer, 1.50 and the < in name test
  // how values are carried and printed.
  host_->SetReply("getmeta", {.Data = R"({"view":"term","big":12345678901234567890,"f":1.50,"bg":"red",)"
                                      R"("bg:opacity":0.5,"bg:x":1,"bgx":2,"name":"a<b"})"});
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // No key prints the whole map with sorted keys. One key prints its bare value, and --raw takes
  // the quotes off a string. Two keys print an object. A key that is not there gives null in
  // either form and is no error. --clear-prefix adds "bg:*": true to the printed group.
  const Case kCases[] = {
      {{},
       "{\n  \"bg\": \"red\",\n  \"bg:opacity\": 0.5,\n  \"bg:x\": 1,\n  \"bgx\": 2,\n"
       "  \"big\": 12345678901234567890,\n  \"f\": 1.50,\n  \"name\": \"a\\u003cb\",\n  \"view\": \"term\"\n}\n"},
      {{"view"}, "\"term\"\n"},
      {{"--raw", "view"}, "term\n"},
      {{"--raw", "big"}, "12345678901234567890\n"},
      {{"missing"}, "null\n"},
      {{"bg:*"}, "{\n  \"bg\": \"red\",\n  \"bg:opacity\": 0.5,\n  \"bg:x\": 1\n}\n"},
      {{"--clear-prefix", "bg:*"},
       "{\n  \"bg\": \"red\",\n  \"bg:*\": true,\n  \"bg:opacity\": 0.5,\n  \"bg:x\": 1\n}\n"},
      {{"view", "missing"}, "{\n  \"missing\": null,\n  \"view\": \"term\"\n}\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args.empty() ? "all" : c.args.back());
    Output o = KuvPlus({"getmeta", "-b", kBlockRef}, c.args);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
  }
  auto req = SentMessages("getmeta");
  ASSERT_FALSE(req.empty());
  EXPECT_EQ(req[0].Data.bytes, R"({"oref":")" + kBlockRef + R"("})");
  EXPECT_EQ(req[0].Timeout, 2000);

  // Without -b the block comes from "this". The resolved reference goes to standard error, so
  // standard output still holds nothing but the value.
  Output o = Kuv({"getmeta", "-v", "view"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "\"term\"\n");
  EXPECT_EQ(o.err, "resolved-id: " + kBlockRef + "\n");

  // A null reply in place of a map is printed as null and is not a failure.
  host_->SetReply("getmeta", {.Data = "null"});
  o = Kuv({"getmeta"});
  EXPECT_EQ(o.out, "null\n");
  host_->SetReply("getmeta", {.Error = "gone"});
  o = Kuv({"getmeta"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "Error: getting metadata: gone\n");
}

// What getmeta prints for the meta map {"k": <arrays nested arrays>}: every
// line but the innermost carries two blanks per level, so the text grows with
// the square of the depth.
std::string DeepMetaSha256(size_t arrays) {
  Sha256 sha;
  // For three arrays the text is {, then "k": [ at level 1, [ at level 2, [] at level 3, ] at
  // levels 2 and 1, and }. The first array opens on the "k" line and the innermost opens and
  // closes on one line, so arrays must be at least 2.
  std::string chunk = "{\n  \"k\": [\n";
  auto line = [&](size_t level, std::string_view text) {
    chunk.append(2 * level, ' ').append(text).push_back('\n');
    // Handing over about 1 MiB at a time keeps this function's own memory small, although the
    // complete text is far larger.
    if (chunk.size() >= (1 << 20)) {
      sha.Add(chunk);
      chunk.clear();
    }
  };
  for (size_t i = 2; i < arrays; ++i) line(i, "[");
  line(arrays, "[]");
  for (size_t i = arrays - 1; i >= 1; --i) line(i, "]");
  chunk.append("}\n");
  sha.Add(chunk);
  return sha.Hex();
}

TEST_F(HostDataE2ETest, GetMetaPrintsTheDeepestReplyInMemoryOfTheReplysSize) {
  // The response {"resid": ..., "data": {"k": [[...]]}} as deep as the
  // client's decoder takes: the message, the meta map, then the arrays.
  const size_t arrays = json::kMaxDepth - 2;
  // The opening brackets are followed by as many closing ones, with nothing in the innermost
  // array.
  host_->SetReply("getmeta", {.Data = "{\"k\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}"});
  // About 200 MB of indented text from a 20 KB reply; the client gets far
  // less address space than that.
  const std::string script = "set -o pipefail; prlimit --as=$((128 << 20)) -- \"$@\" | sha256sum";
  // bash is needed for pipefail: without it the pipeline's status would be that of sha256sum, and
  // a client that ran out of memory could pass as a success. The operand "bash" is $0, so "$@"
  // begins with the program.
  Output o = RunProgram({"/bin/bash", "-c", script, "bash", binary_, "getmeta", "-b", kBlockRef}, BaseEnv(),
                        dir_.path());
  EXPECT_EQ(o.code, 0) << o.err.substr(0, 2000);
  // sha256sum prints two blanks and - after the digest when it reads standard input.
  EXPECT_EQ(o.out, DeepMetaSha256(arrays) + "  -\n");
  EXPECT_EQ(o.err, "");
}

// One rule for standard output, whatever the command: output that cannot be
// written (a full disk) fails the command, "Error: writing output: ...",
// exit 1, inside the wrapping of a command that wraps it; a reader that has
// gone (`kuv ... | head`) ends it quietly, exit 141 as after a SIGPIPE, and a
// stream being read is closed, so its writer stops. The commands that print
// their own failures and exit 0 follow the same rule, and so does a standard
// output that was closed when the program started.
TEST_F(HostDataE2ETest, OutputThatCannotBeWrittenFailsAndAGoneReaderEndsQuietly) {
  // The route is the one the `file` commands of this class need; the other commands work from the
  // canned replies that follow.
  ASSERT_TRUE(host_->AddRoute("conn:local").ok());
  host_->SetReply("getmeta", {.Data = R"({"view":"term"})"});
  host_->SetReply("testmultiarg", {.Data = R"("hello")"});
  host_->SetReply("getvar", {.Data = R"({"key":"FOO","val":"bar","exists":true})"});
  host_->SetReply("workspacelist", {.Data = R"([{"windowid":"w1","workspacedata":{"oid":"o1","name":"Main"}}])"});
  host_->SetReply("blockslist", {.Data = R"([{"blockid":"b1","workspaceid":"o1","tabid":"t1","meta":{"view":"term"}}])"});
  host_->SetReply("fileliststream", {.Stream = {R"({"fileinfo":[{"name":"a.txt","size":3}]})"}});
  // More than a socket holds, so the writer still has bytes to send when
  // the reader goes.
  const std::string big(1 << 20, 'z');
  host_->SetReply("vornfilereadstream", {.Data = R"({"name":"notes.txt"})", .StreamWrite = big});
  host_->SetReply("filestream", {.Data = R"({"name":"big.txt"})", .StreamWrite = big});
  // Kept separate because the part after "Error: " may be wrapped by a command, and because the
  // closed-output check below swaps exactly this piece.
  const std::string kFull = "writing output: write fd 1: no space left on device";
  struct Case {
    std::vector<std::string> args;
    std::string err;      // with the output on a full disk
    std::string counter;  // the usage counter sent then, "" for none
    bool stream = false;  // reads a byte stream from the host
  };
  // Three kinds of command are mixed: some that count usage and must report the failure there too,
  // some that send no counter, and two that read a stream which the host has to see closed. file
  // cat is the one whose message has a wrapping in front.
  const Case kCases[] = {
      {{"version"}, "Error: " + kFull + "\n", ""},
      {{"--help"}, "Error: " + kFull + "\n", ""},
      {{"completion", "bash"}, "Error: " + kFull + "\n", ""},
      {{"test"}, "Error: " + kFull + "\n", ""},
      {{"getvar", "FOO"}, "Error: " + kFull + "\n", R"({"getvar":1,"getvar#error":1})"},
      {{"getmeta", "-b", kBlockRef}, "Error: " + kFull + "\n", R"({"getmeta":1,"getmeta#error":1})"},
      {{"setbg", "--print", "red"}, "Error: " + kFull + "\n", R"({"setbg":1,"setbg#error":1})"},
      {{"blocks", "list"}, "Error: " + kFull + "\n", ""},
      {{"blocks", "list", "--json"}, "Error: " + kFull + "\n", ""},
      {{"file", "ls"}, "Error: " + kFull + "\n", R"({"file":1,"file#error":1})"},
      {{"file", "ls", "-l"}, "Error: " + kFull + "\n", R"({"file":1,"file#error":1})"},
      {{"workspace", "list"}, "Error: " + kFull + "\n", ""},
      {{"readfile", "notes.txt"}, "Error: " + kFull + "\n", "", true},
      {{"file", "cat", "big.txt"}, "Error: reading file: " + kFull + "\n", R"({"file":1,"file#error":1})", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    // Writes to /dev/full fail with "no space left on device". exec replaces the shell, so the
    // exit code and the error text are the client's.
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" > /dev/full", "sh", binary_};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Output o = RunProgram(argv, BaseEnv(), dir_.path());
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, c.err);
    // Sent moves its cursor, so each of the three runs in this loop body is checked for its own
    // counter and cannot borrow one from the run before.
    EXPECT_EQ(Sent("kuvactivity"), c.counter.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.counter});
    if (c.stream) {
      EXPECT_TRUE(host_->WaitForByteStreamDone().ReaderGone);
    }

    // A closed standard output fails the same way: the output is lost as
    // surely as on a full disk.
    argv[2] = "exec \"$@\" >&-";
    // The redirection >&- closes descriptor 1 before the program starts, and the expected reason
    // changes to "bad file descriptor".
    o = RunProgram(argv, BaseEnv(), dir_.path());
    EXPECT_EQ(o.code, 1);
    std::string closedErr = c.err;
    // Replacing just the reason keeps a command's wrapping: "Error: reading file: " stays in front
    // for file cat. The find relies on kFull being part of each err in the table.
    closedErr.replace(closedErr.find(kFull), kFull.size(), "writing output: write fd 1: bad file descriptor");
    EXPECT_EQ(o.err, closedErr);
    EXPECT_EQ(Sent("kuvactivity"), c.counter.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.counter});
    if (c.stream) {
      EXPECT_TRUE(host_->WaitForByteStreamDone().ReaderGone);
    }

    std::vector<std::string> direct = {binary_};
    direct.insert(direct.end(), c.args.begin(), c.args.end());
    // Started without a shell in between, with the read end of its output gone. The exit code is
    // 128 + 13, the number of SIGPIPE.
    o = kuv::programtest::RunProgramIntoGoneReader(direct, BaseEnv(), dir_.path());
    EXPECT_EQ(o.code, 141);
    EXPECT_EQ(o.err, "");
    // The quiet ending is silent for the user only: the same counter with its #error entry is
    // expected as for a full disk.
    EXPECT_EQ(Sent("kuvactivity"), c.counter.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.counter});
    if (c.stream) {
      EXPECT_TRUE(host_->WaitForByteStreamDone().ReaderGone);
    }
  }
}

// --- getvar, setvar -----------------------------------------------------------

TEST_F(HostDataE2ETest, GetVarNewlineFollowsTheTerminalAndItsFlags) {
  host_->SetReply("getvar", {.Data = R"({"key":"FOO","val":"bar","exists":true})"});
  struct Case {
    bool tty;
    std::vector<std::string> flags;
    std::string out;
  };
  // By default a terminal gets a newline after the value and a pipe does not, so a captured value
  // stays exact. -n asks for the newline, -N leaves it out, and with both given -n wins. -0
  // without --all still ends the value with a newline on a terminal.
  const Case kCases[] = {
      {true, {}, "bar\n"},      {true, {"-N"}, "bar"},  {true, {"-n"}, "bar\n"},        {false, {}, "bar"},
      {false, {"-n"}, "bar\n"}, {false, {"-N"}, "bar"}, {false, {"-n", "-N"}, "bar\n"}, {true, {"-0"}, "bar\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.tty ? "terminal" : "pipe") + " " + (c.flags.empty() ? "" : c.flags[0]));
    std::vector<std::string> argv = {binary_, "getvar", "FOO"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    Output o = c.tty ? RunOnTerminal(argv, BaseEnv()) : RunProgram(argv, BaseEnv(), dir_.path());
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, c.out);
  }
  // Without -b and -l the client's file "var".
  for (const std::string& d : Sent("getvar")) {
    // The host resolves "client" to client:<id>; the request carries the id alone as zoneid.
    EXPECT_EQ(d, R"({"key":"FOO","zoneid":")" + std::string(kClientId) + R"(","filename":"var"})");
  }
}

TEST_F(HostDataE2ETest, GetVarZonesFilesAndMissingKeys) {
  host_->SetReply("getvar", {.Data = R"({"key":"K","val":"v","exists":true})"});
  // -l switches the zone from the client to the calling block, which is why "this" is resolved
  // here. --varfile replaces the default file name var.
  Output o = Kuv({"getvar", "-l", "--varfile", "other", "K"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "v");
  EXPECT_EQ(Sent("getvar"),
            std::vector<std::string>{R"({"key":"K","zoneid":")" + std::string(kBlockId) + R"(","filename":"other"})"});
  EXPECT_EQ(Sent("resolveids"),
            std::vector<std::string>{R"({"blockid":")" + std::string(kBlockId) + R"(","ids":["this"]})"});

  // A missing variable: no output at all, exit 1, a failed counter.
  for (std::string reply : {R"({"key":"K","exists":false})", "null"}) {
    // The host can say that a variable is missing in two ways, by exists false or by a null reply,
    // and both must look the same to the caller.
    SCOPED_TRACE(reply);
    host_->SetReply("getvar", {.Data = reply});
    // Called for its side effect: it reads past the counters of earlier runs, so the check below
    // sees this run's counter alone.
    Sent("kuvactivity");
    o = Kuv({"getvar", "K"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(Sent("kuvactivity"), std::vector<std::string>{R"({"getvar":1,"getvar#error":1})"});
  }
  // The host's error is a failure too, counted as one.
  host_->SetReply("getvar", {.Error = "no such zone"});
  o = Kuv({"getvar", "K"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: getting variable: no such zone\n");
  EXPECT_EQ(Sent("kuvactivity"), std::vector<std::string>{R"({"getvar":1,"getvar#error":1})"});

  // Moves the cursor past the requests sent so far, so that the empty check at the end covers just
  // the argument errors.
  Sent("getvar");
  o = Kuv({"getvar"});
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, HasSubstr("getvar [flags] [key]"));  // the help first
  EXPECT_THAT(o.err, testing::EndsWith("Error: requires a key argument\n"));
  // Too many keys get the same message as none. The clash of --all with a key is reported without
  // the help text in front, which the exact comparison shows.
  o = Kuv({"getvar", "A", "B"});
  EXPECT_THAT(o.err, testing::EndsWith("Error: requires a key argument\n"));
  o = Kuv({"getvar", "--all", "A"});
  EXPECT_EQ(o.err, "Error: cannot specify key with --all\n");
  EXPECT_TRUE(Sent("getvar").empty());
}

// Entries are printed as KEY=value, each followed by its terminator, the last one included. B is
// printed although its exists is false, and the request has an empty key.
TEST_F(HostDataE2ETest, GetVarAllEndsEachEntryWithItsTerminator) {
  host_->SetReply("getallvars",
                  {.Data = R"([{"key":"A","val":"1","exists":true},{"key":"B","val":"x y","exists":false}])"});
  Output o = Kuv({"getvar", "--all"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "A=1\nB=x y\n");
  o = RunOnTerminal({binary_, "getvar", "--all", "-0"}, BaseEnv());
  EXPECT_EQ(o.code, 0);
  // The length is given because the text contains NUL bytes: four bytes for A=1 and its NUL plus
  // six for B=x y and its NUL make 10.
  EXPECT_EQ(o.out, std::string("A=1\0B=x y\0", 10));
  EXPECT_EQ(Sent("getallvars"),
            std::vector<std::string>(2, R"({"key":"","zoneid":")" + std::string(kClientId) + R"(","filename":"var"})"));
}

TEST_F(HostDataE2ETest, SetVarSendsEachArgumentAndStopsAtTheFirstBadOne) {
  // Begins with the quote that closes the value before it. Where the object ends in a bare true,
  // substr(1) drops that quote.
  const std::string clientZone = R"(","zoneid":")" + std::string(kClientId) + R"(","filename":"var"})";
  // Arguments are handled one after the other: A is already set when B is found to have no = sign,
  // and C is not sent. The command is therefore not all or nothing.
  Output o = Kuv({"setvar", "A=1", "B", "C=3"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: invalid KEY=VALUE format \"B\" (= sign required)\n");
  EXPECT_EQ(Sent("setvar"), std::vector<std::string>{R"({"key":"A","val":"1)" + clientZone});

  // With -r the arguments are plain names, and each request says remove in place of a value.
  o = Kuv({"setvar", "-r", "A", "B"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(Sent("setvar"), (std::vector<std::string>{R"({"key":"A","remove":true)" + clientZone.substr(1),
                                                      R"({"key":"B","remove":true)" + clientZone.substr(1)}));

  // The first = splits name and value, so F=a=b sets F to a=b. An empty value is sent without a
  // val field, which is not the same as the remove request above.
  o = Kuv({"setvar", "-l", "--varfile", "f2", "E=", "F=a=b"});
  EXPECT_EQ(o.code, 0) << o.err;
  const std::string blockZone = R"(,"zoneid":")" + std::string(kBlockId) + R"(","filename":"f2"})";
  EXPECT_EQ(Sent("setvar"),
            (std::vector<std::string>{R"({"key":"E")" + blockZone, R"({"key":"F","val":"a=b")" + blockZone}));

  o = Kuv({"setvar", "=1"});
  EXPECT_EQ(o.err, "Error: empty key not allowed\n");
  host_->SetReply("setvar", {.Error = "disk full"});
  o = Kuv({"setvar", "G=1"});
  EXPECT_EQ(o.err, "Error: setting variable G: disk full\n");
}

// --- focusblock, termscrollback ---------------------------------------------------

TEST_F(HostDataE2ETest, FocusBlockSendsToTheCallingTab) {
  // The request is addressed to the tab's own route, so that route has to exist on the host before
  // the program runs.
  ASSERT_TRUE(host_->AddRoute("tab:" + std::string(kTabId)).ok());
  Output o = Kuv({"focusblock", "-b", "2"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "");
  auto req = SentMessages("setblockfocus");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].Route, "tab:" + std::string(kTabId));
  // The data is the bare block id as a JSON string, with the "block:" of the resolved reference
  // taken off.
  EXPECT_EQ(req[0].Data.bytes, "\"" + std::string(kBlockId) + "\"");
  EXPECT_EQ(req[0].Timeout, 2000);
  EXPECT_EQ(Sent("resolveids"),
            std::vector<std::string>{R"({"blockid":")" + std::string(kBlockId) + R"(","ids":["2"]})"});

  // -b names the block but not the tab, which comes from the environment; without it there is
  // nowhere to send the request.
  o = Kuv({"focusblock"}, WithoutVar("VORNTERM_TABID"));
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "Error: no tab id specified (set VORNTERM_TABID environment variable)\n");
  o = Kuv({"focusblock", "extra"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "Error: unknown command \"extra\" for \"kuv focusblock\"\n");
  host_->SetReply("setblockfocus", {.Error = "no such block"});
  o = Kuv({"focusblock"});
  EXPECT_EQ(o.err, "Error: focusing block: no such block\n");
  // Of the three runs since the last look, only the final one reached the host. The missing tab id
  // and the surplus argument were refused first.
  EXPECT_EQ(SentMessages("setblockfocus").size(), 1u);
}

TEST_F(HostDataE2ETest, TermScrollbackPrintsOrSavesTheLines) {
  // The lines come from the block's own route. The view has to be "term" in the block's metadata,
  // so getmeta needs a reply as well.
  ASSERT_TRUE(host_->AddRoute("feblock:" + std::string(kBlockId)).ok());
  host_->SetReply("getmeta", {.Data = R"({"view":"term"})"});
  host_->SetReply("termgetscrollbacklines", {.Data = R"({"totallines":3,"lines":["a","b c",""]})"});
  Output o = Kuv({"termscrollback", "--start", "5", "--end", "10", "--lastcommand"});
  EXPECT_EQ(o.code, 0) << o.err;
  // A newline follows each line, so the third, empty line shows up as a second newline at the end.
  EXPECT_EQ(o.out, "a\nb c\n\n");
  auto req = SentMessages("termgetscrollbacklines");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].Data.bytes, R"({"linestart":5,"lineend":10,"lastcommand":true})");
  EXPECT_EQ(req[0].Route, "feblock:" + std::string(kBlockId));
  EXPECT_EQ(req[0].Timeout, 5000);

  const std::string out = dir_.path() + "/scroll.txt";
  o = Kuv({"termscrollback", "-o", out});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "terminal scrollback written to " + out + " (3 lines)\n");
  EXPECT_EQ(Read(out), "a\nb c\n\n");
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // umask can be read only by setting it, so it is set to 0 for a moment and put back at once. The
  // expected mode depends on it: with 022 the file gets 0644, with 077 it gets 0600.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
  // Without options the range is sent as 0 and 0 with lastcommand false, not left out.
  EXPECT_EQ(SentMessages("termgetscrollbacklines")[0].Data.bytes, R"({"linestart":0,"lineend":0,"lastcommand":false})");

  // The same file held three lines a moment ago, so an empty result also shows that old content is
  // not kept.
  host_->SetReply("termgetscrollbacklines", {.Data = R"({"lines":[]})"});
  o = Kuv({"termscrollback", "-o", out});
  EXPECT_EQ(o.out, "terminal scrollback written to " + out + " (0 lines)\n");
  EXPECT_EQ(Read(out), "");

  o = Kuv({"termscrollback", "-o", dir_.path() + "/no/such/dir/f"});
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, StartsWith("Error: error writing to file " + dir_.path() + "/no/such/dir/f: open "));
  // Reads past the requests made so far, so that the last check covers the cases that follow.
  SentMessages("termgetscrollbacklines");

  struct Case {
    std::string meta;
    std::string err;
  };
  // A view that is missing and one that is not a string are both reported as an empty type. In
  // none of the cases may the scrollback be requested.
  const Case kCases[] = {
      {R"({"view":"preview"})",
       "Error: block " + std::string(kBlockId) + " is not a terminal block (view type: preview)\n"},
      {R"({"x":1})", "Error: block " + std::string(kBlockId) + " is not a terminal block (view type: )\n"},
      {R"({"view":3})", "Error: block " + std::string(kBlockId) + " is not a terminal block (view type: )\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.meta);
    host_->SetReply("getmeta", {.Data = c.meta});
    o = Kuv({"termscrollback"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, c.err);
  }
  EXPECT_TRUE(SentMessages("termgetscrollbacklines").empty());
}

// --- readfile ---------------------------------------------------------------------

TEST_F(HostDataE2ETest, ReadFileCopiesTheStreamUnchanged) {
  std::string content;
  // Each round adds 8 bytes, among them a NUL and 0xff, which is not valid UTF-8; 3000 rounds make
  // 24000 bytes. Treating the stream as text anywhere on the way would damage it.
  for (int i = 0; i < 3000; ++i) content += std::string("bytes\0\xff\n", 8);
  // The handler reads this variable through its reference, so setting it later changes what the
  // next run gets without installing a new handler.
  std::string streamError;
  host_->SetReplyHandler([&](const kuvutil::RpcMessage& req) -> std::optional<testhost::Reply> {
    // Other commands, resolveids among them, are left to the replies set in SetUp.
    if (req.Command != "vornfilereadstream") return std::nullopt;
    kuvrpc::CommandVornFileReadStreamData d;
    if (!kuvutil::DecodeRpcData(req.Data, &d)) return testhost::Reply{.Error = "bad request"};
    // Two packets within the reader's window, then the end.
    const size_t half = content.size() / 2;
    // Seq is the offset of the packet's first byte: 0 for the first packet and 12000 for the
    // second. The packets go to the reader route and stream id that the client named in its
    // request.
    auto packet = [&](int64_t seq, std::string_view bytes, bool eof, const std::string& err) {
      kuvrpc::CommandStreamData pk{
          .Id = d.StreamMeta.Id, .Seq = seq, .Data64 = base::Base64Encode(bytes), .Eof = eof, .Error = err};
      host_->Send(d.StreamMeta.ReaderRouteId, "streamdata", json::RawMessage{json::Marshal(pk)});
    };
    packet(0, std::string_view(content).substr(0, half), false, "");
    // With no error set, the last packet carries the end mark. Otherwise the same packet carries
    // both its bytes and the error.
    packet(static_cast<int64_t>(half), std::string_view(content).substr(half), streamError.empty(), streamError);
    // The reply is returned after both packets were sent, so the client has to cope with stream
    // data that comes ahead of the answer to its request.
    return testhost::Reply{.Data = R"({"zoneid":")" + std::string(kBlockId) + R"(","name":"notes.txt"})"};
  });
  Output o = Kuv({"readfile", "notes.txt"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, content);
  auto req = SentMessages("vornfilereadstream");
  ASSERT_EQ(req.size(), 1u);
  kuvrpc::CommandVornFileReadStreamData d;
  ASSERT_TRUE(kuvutil::DecodeRpcData(req[0].Data, &d));
  EXPECT_EQ(d.ZoneId, kBlockId);
  EXPECT_EQ(d.Name, "notes.txt");
  EXPECT_EQ(d.StreamMeta.RWnd, 65536);
  // The client asks $control for its own route id and names it as the reader. WriterRouteId stays
  // empty here, unlike in a file cat request.
  EXPECT_THAT(d.StreamMeta.ReaderRouteId, StartsWith("proc:"));
  EXPECT_EQ(d.StreamMeta.WriterRouteId, "");
  auto route = SentMessages("controlgetrouteid");
  ASSERT_EQ(route.size(), 1u);
  EXPECT_EQ(route[0].Route, "$control");
  EXPECT_TRUE(Sent("kuvactivity").empty());  // readfile counts no usage

  // Failures are reported on standard error; the exit code stays 0.
  streamError = "disk gone";
  o = Kuv({"readfile", "notes.txt"});
  EXPECT_EQ(o.code, 0);
  // The second packet brings its 12000 bytes together with the error, and they are not printed:
  // the output ends after the first half.
  EXPECT_TRUE(o.out == content.substr(0, content.size() / 2)) << "got " << o.out.size() << " bytes";
  EXPECT_EQ(o.err, "[error] reading stream: stream error: disk gone\n");
  host_->SetReply("vornfilereadstream", {.Error = "no such file"});
  // While a handler is set it answers this command, so it has to go before the canned error can
  // take effect. It also refers to locals of this test.
  host_->SetReplyHandler(nullptr);
  o = Kuv({"readfile", "x"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "[error] starting stream read: no such file\n");
  // A short form such as 1 is resolved relative to the calling block, so without the block id it
  // fails before the read is started.
  o = Kuv({"readfile", "-b", "1", "x"}, WithoutVar("VORNTERM_BLOCKID"));
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err, "[error] resolving blockid: no VORNTERM_BLOCKID env var set\n");

  // The host answers a file it does not have with null; the host's text
  // in the line is escaped, as in any error line.
  host_->SetReply("vornfilereadstream", {.Data = "null"});
  o = Kuv({"readfile", "gone.txt"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "[error] gone.txt: no such file\n");
  // The escape character and the carriage return must appear as the visible texts \x1b and \r, not
  // act on the reader's terminal.
  host_->SetReply("vornfilereadstream", {.Error = "no \x1b[31mfile\x1b[0m here\r"});
  o = Kuv({"readfile", "x"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err, "[error] starting stream read: no \\x1b[31mfile\\x1b[0m here\\r\n");
}

// Through the test host's windowed writer: more than the window, and the
// writer learns that the reader is done.
TEST_F(HostDataE2ETest, ReadFileStreamsMoreThanItsWindow) {
  const std::string content(150000, 'r');
  const std::string info = R"({"name":"cache","size":150000})";
  // The content is longer than two windows of 65536, which make 131072 bytes, so the host can
  // finish only if the client keeps acknowledging what it has read.
  host_->SetReply("vornfilereadstream", {.Data = info, .StreamWrite = content});
  Output o = Kuv({"readfile", "cache"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_TRUE(o.out == content) << "got " << o.out.size() << " bytes";
  EXPECT_TRUE(host_->WaitForByteStreamDone().ReaderGone);
  auto reqs = host_->Received("vornfilereadstream");
  ASSERT_EQ(reqs.size(), 1u);
  auto data = json::Unmarshal<kuvrpc::CommandVornFileReadStreamData>(reqs[0].Data.bytes);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(data->ZoneId, kBlockId);
  EXPECT_EQ(data->Name, "cache");
  EXPECT_EQ(data->StreamMeta.RWnd, 65536);

  // An error straight after the last bytes: every byte is still written.
  host_->SetReply("vornfilereadstream",
                  {.Data = info, .StreamWrite = content, .StreamWriteError = "disk gone", .StreamErrorAtOnce = true});
  // The data has more than two windows to pass before the error, and still none of it may be lost.
  // As with other readfile failures, the exit code stays 0.
  o = Kuv({"readfile", "cache"});
  EXPECT_EQ(o.code, 0);
  EXPECT_TRUE(o.out == content) << "got " << o.out.size() << " bytes";
  EXPECT_EQ(o.err, "[error] reading stream: stream error: disk gone\n");

  host_->SetReply("vornfilereadstream", {.Error = "no such file"});
  o = Kuv({"readfile", "cache"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.err, HasSubstr("[error] starting stream read: no such file\n"));
}

// --- version, vornpath, workspace list ----------------------------------------------

TEST_F(HostDataE2ETest, VersionAsksTheHostOnlyForDetails) {
  // HOME is the entire environment, with no token in it. The plain version must come from the
  // program itself, and the empty transcript shows that it did not even connect.
  Output o = Kuv({"version"}, {{"HOME", home_}});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, StartsWith("kuv v"));
  EXPECT_TRUE(host_->Transcript().empty());

  host_->SetReply("vorninfo", {.Data = R"({"version":"9.8.7","clientid":"c-1","buildtime":"202601","configdir":"/c",)"
                                       R"("datadir":"/d"})"});
  host_->SetReply("getupdatechannel", {.Data = R"("beta")"});
  o = Kuv({"version", "-v"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "v9.8.7 (202601)\nclientid:  c-1\nconfigdir: /c\ndatadir:   /d\nupdate-channel: beta\n");
  // --json decides the form, whether or not -v is given with it.
  for (auto args : {std::vector<std::string>{"version", "--json"}, {"version", "-v", "--json"}}) {
    o = Kuv(args);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out,
              "{\n  \"buildtime\": \"202601\",\n  \"clientid\": \"c-1\",\n  \"configdir\": \"/c\",\n"
              "  \"datadir\": \"/d\",\n  \"updatechannel\": \"beta\",\n  \"version\": \"9.8.7\"\n}\n");
  }
  auto channel = SentMessages("getupdatechannel");
  // Three runs asked for the channel: -v once and the two JSON forms. It is requested from the
  // route "electron", apart from the vorninfo request.
  ASSERT_EQ(channel.size(), 3u);
  EXPECT_EQ(channel[0].Route, "electron");
  EXPECT_EQ(channel[0].Timeout, 2000);
  EXPECT_EQ(SentMessages("vorninfo")[0].Timeout, 2000);

  // The JSON form needs the host's details, so without a token it fails where the plain form
  // succeeded.
  o = Kuv({"version", "--json"}, {{"HOME", home_}});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "Error: kuv must be run inside a Vorn-managed SSH session (VORNTERM_JWT not found)\n");
}

// The host's texts reach a terminal with their control characters escaped,
// as every command prints them there, and a pipe as they are.
TEST_F(HostDataE2ETest, HostTextsOnATerminalAreEscaped) {
  // Each field carries another kind of control: escape and bell, a tab, a newline, and U+009B. The
  // newline is placed so that, printed raw, "forged: line" would look like a line of the program's
  // own.
  host_->SetReply("vorninfo", {.Data = R"({"version":"9\u001b]0;owned\u0007","clientid":"c\tid","buildtime":"2026",)"
                                       R"("configdir":"/c\nforged: line","datadir":"/d\u009b2J"})"});
  host_->SetReply("getupdatechannel", {.Data = R"("beta\u001b[31m")"});
  host_->SetReply("path", {.Data = R"("/home/u/\u001b]0;x\u0007data")"});
  Output o = RunOnTerminal({binary_, "version", "-v"}, BaseEnv());
  EXPECT_EQ(o.code, 0) << o.out;
  // In the expected text a doubled backslash is one printed backslash, so the terminal gets the
  // four characters \x1b in place of the escape byte. The lines end in a plain \n because
  // RunOnTerminal turns output processing off.
  EXPECT_EQ(o.out,
            "v9\\x1b]0;owned\\a (2026)\nclientid:  c\\tid\nconfigdir: /c\\nforged: line\ndatadir:   /d\\u009b2J\n"
            "update-channel: beta\\x1b[31m\n");
  o = RunOnTerminal({binary_, "vornpath", "data"}, BaseEnv());
  EXPECT_EQ(o.code, 0) << o.out;
  EXPECT_EQ(o.out, "/home/u/\\x1b]0;x\\adata\n");

  // Through a pipe the same replies arrive byte for byte, so that a script gets the real path.
  o = Kuv({"vornpath", "data"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "/home/u/\x1b]0;x\adata\n");
  o = Kuv({"version", "-v"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, StartsWith("v9\x1b]0;owned\a (2026)\n"));

  // Error lines are escaped wherever they go.
  host_->SetReply("workspacelist", {.Error = "gone\x1b[2J"});
  o = Kuv({"workspace", "list"});
  // workspace list reports its failure on standard error and still exits 0.
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err, "Unable to list workspaces: gone\\x1b[2J\n");
}

TEST_F(HostDataE2ETest, VornPathChecksItsArgumentThenAsksTheHost) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
    bool help;
  };
  // The type is matched with its case, so Config is refused. The flag help marks the errors that
  // come with the usage text; misuse of --tail comes without it.
  const Case kCases[] = {
      {{}, "Error: no arguments. kuv vornpath requires a type argument (config, data, or log)\n", true},
      {{"config", "data"}, "Error: too many arguments. kuv vornpath requires exactly one argument\n", true},
      {{"Config"}, "Error: invalid path type \"Config\". must be one of: config, data, log\n", true},
      {{"config", "--tail"}, "Error: --tail can only be used with the log path type\n", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args.empty() ? "none" : c.args[0]);
    Output o = KuvPlus({"vornpath"}, c.args);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.err, testing::EndsWith(c.err));
    // Tests both directions: the usage line has to be there when help is true and absent when it
    // is false.
    EXPECT_EQ(o.err.find("vornpath {config|data|log}") != std::string::npos, c.help);
  }
  Output o = Kuv({"vornpath", "data"}, WithoutVar("VORNTERM_TABID"));
  EXPECT_EQ(o.err, "Error: no VORNTERM_TABID env var set\n");
  // Covers the missing tab id and the four cases above: none of them may reach the host.
  EXPECT_TRUE(Sent("path").empty());

  host_->SetReply("path", {.Data = R"("/home/u/.config/vorn")"});
  // --open goes to the host as a field of the request, and the path is printed all the same.
  o = Kuv({"vornpath", "data", "--open"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "/home/u/.config/vorn\n");
  EXPECT_EQ(Sent("path"), std::vector<std::string>{R"({"pathtype":"data","open":true,"openexternal":false,"tabid":")" +
                                                   std::string(kTabId) + R"("})"});
  host_->SetReply("path", {.Error = "nope"});
  o = Kuv({"vornpath", "config", "-O"});
  EXPECT_EQ(o.err, "Error: getting path: nope\n");
  EXPECT_EQ(Sent("kuvactivity").back(), R"({"vornpath":1,"vornpath#error":1})");
}

TEST_F(HostDataE2ETest, VornPathTailsOnlyARegularLog) {
  std::string log;
  // The tenth line has no newline of its own. The expected output is the log plus one newline, so
  // the client adds the missing one.
  for (int i = 1; i <= 10; ++i) log += "line " + std::to_string(i) + (i < 10 ? "\n" : "");
  const std::string path = File("vorn.log", log);
  host_->SetReply("path", {.Data = json::Marshal(path)});
  Output o = Kuv({"vornpath", "log", "-t"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, log + "\n");
  // --tail does not appear in the request: the host just names the path, and the client reads the
  // file itself.
  EXPECT_EQ(Sent("path"), std::vector<std::string>{R"({"pathtype":"log","open":false,"openexternal":false,"tabid":")" +
                                                   std::string(kTabId) + R"("})"});

  // A FIFO in the log's place: refused at once, not waited on.
  const std::string fifo = dir_.path() + "/fifo.log";
  // Opening a FIFO for reading normally blocks until a writer comes, and here none does.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  host_->SetReply("path", {.Data = json::Marshal(fifo)});
  o = Kuv({"vornpath", "log", "--tail"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: tailing log file: opening log file: \"" + fifo + "\" is not a regular file\n");

  host_->SetReply("path", {.Data = json::Marshal(dir_.path() + "/missing.log")});
  o = Kuv({"vornpath", "log", "--tail"});
  EXPECT_EQ(o.err, "Error: tailing log file: opening log file: open " + dir_.path() +
                       "/missing.log: no such file or directory\n");
}

TEST_F(HostDataE2ETest, WorkspaceListPrintsValidJsonForAnyName) {
  host_->SetReply(
      "workspacelist",
      {.Data = R"([{"windowid":"w1","workspacedata":{"oid":"o1","name":"Main <&>","icon":"i","color":"c"}},)"
               R"({"windowid":"w2","workspacedata":{"oid":"o2","name":"say \"hi\" \\ now","icon":"",)"
               R"("color":"#fff"}}])"});
  Output o = Kuv({"workspace", "list"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out,
            "[\n  {\n    \"windowId\": \"w1\",\n    \"workspaceId\": \"o1\",\n    \"name\": \"Main <&>\",\n"
            "    \"icon\": \"i\",\n    \"color\": \"c\"\n  },\n"
            "  {\n    \"windowId\": \"w2\",\n    \"workspaceId\": \"o2\",\n    \"name\": \"say \\\"hi\\\" \\\\ now\",\n"
            "    \"icon\": \"\",\n    \"color\": \"#fff\"\n  }\n]\n");
  // Parsing the output back checks it independently of the literal above, which has the same
  // escapes typed by hand.
  auto parsed = json::Parse(o.out);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed->AsArray()[1].Find("name")->AsString(), "say \"hi\" \\ now");
  EXPECT_EQ(SentMessages("workspacelist")[0].Timeout, 2000);

  host_->SetReply("workspacelist", {.Data = "[]"});
  // No workspaces still give a valid empty list, with the brackets on lines of their own.
  EXPECT_EQ(Kuv({"workspace", "list"}).out, "[\n]\n");
  host_->SetReply("workspacelist", {.Error = "no windows"});
  o = Kuv({"workspace", "list"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Unable to list workspaces: no windows\n");
  EXPECT_TRUE(Sent("kuvactivity").empty());
}

// --- setbg ------------------------------------------------------------------------

TEST_F(HostDataE2ETest, SetBgPrintsTheKeysInOrderWithoutSending) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // A colour sets the group as a whole: bg:* true, a default opacity of 0.5, and null for
  // tab:background. The colour name is put in lower case, while a hex colour and a border colour
  // keep their spelling. --opacity alone touches nothing else, and its 0 counts as given. With
  // --clear the opacity is left out.
  const Case kCases[] = {
      {{"ForestGreen"},
       "{\n  \"bg\": \"forestgreen\",\n  \"bg:*\": true,\n  \"bg:opacity\": 0.5,\n  \"tab:background\": null\n}\n"},
      {{"--opacity", "1", "#FF00aa"},
       "{\n  \"bg\": \"#FF00aa\",\n  \"bg:*\": true,\n  \"bg:opacity\": 1,\n  \"tab:background\": null\n}\n"},
      {{"--opacity", "0"}, "{\n  \"bg:opacity\": 0\n}\n"},
      {{"--clear", "--opacity", "0.3"}, "{\n  \"bg:*\": true\n}\n"},
      {{"--border-color", "Red", "--active-border-color", "#00ff0080"},
       "{\n  \"bg:activebordercolor\": \"#00ff0080\",\n  \"bg:bordercolor\": \"Red\"\n}\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args.back());
    Output o = KuvPlus({"setbg", "--print"}, c.args);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
  }
  // --print stops short of the host: neither the object is resolved nor the metadata sent.
  EXPECT_TRUE(Sent("setmeta").empty());
  EXPECT_TRUE(Sent("resolveids").empty());
}

TEST_F(HostDataE2ETest, SetBgSendsToTheCallingTabOrTheNamedObject) {
  struct Case {
    std::vector<std::string> args;
    std::string oref;
    std::string meta;
  };
  const std::string tab = "tab:" + std::string(kTabId);
  // Without -b the target is the calling tab, not the calling block. The last case names a block
  // in full.
  const Case kCases[] = {
      {{"#ff0000"}, tab, R"({"bg":"#ff0000","bg:*":true,"bg:opacity":0.5,"tab:background":null})"},
      {{"--opacity", "0.3"}, tab, R"({"bg:opacity":0.3})"},
      {{"--border-color", "Red"}, tab, R"({"bg:bordercolor":"Red"})"},
      {{"-b", kBlockRef, "navy"}, kBlockRef, R"({"bg":"navy","bg:*":true,"bg:opacity":0.5,"tab:background":null})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args.back());
    Output o = KuvPlus({"setbg"}, c.args);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "background set\n");
    auto req = SentMessages("setmeta");
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].Data.bytes, R"({"oref":")" + c.oref + R"(","meta":)" + c.meta + "}");
    EXPECT_EQ(req[0].Timeout, 2000);
  }
  // The three cases without -b each resolve "tab"; the full block reference needs no request.
  EXPECT_EQ(Sent("resolveids"),
            std::vector<std::string>(3, R"({"blockid":")" + std::string(kBlockId) + R"(","ids":["tab"]})"));
  host_->SetReply("setmeta", {.Error = "no tab"});
  Output o = Kuv({"setbg", "red"});
  EXPECT_EQ(o.err, "Error: setting background: no tab\n");
  EXPECT_EQ(Sent("kuvactivity").back(), R"({"setbg":1,"setbg#error":1})");
}

TEST_F(HostDataE2ETest, SetBgImagesBySniffedTypeWithTheirPathEscaped) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0", 33);
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1\" height=\"1\"></svg>\n";
  std::filesystem::create_directories(home_ + "/pics");
  std::ofstream(home_ + "/pics/logo.png", std::ios::binary) << png;
  // The file name has a quote and a backslash in it, the two characters that could end or bend the
  // quoted CSS string it is put into.
  const std::string quoted = File("it's a \\ pic.svg", svg);
  struct Case {
    std::vector<std::string> args;
    std::string bg;
  };
  // In the CSS text the quote becomes \27 and the backslash \5c, each followed by a blank that
  // ends the escape. The name's own blank after the backslash stays, hence two blanks behind 5c.
  // JSON doubles each backslash and the C++ literal doubles it again, which makes four in the
  // source. A leading ~ is replaced by home_.
  const Case kCases[] = {
      {{"~/pics/logo.png"}, "url('" + home_ + "/pics/logo.png') center/cover no-repeat"},
      {{"--tile", "~/pics/logo.png"}, "url('" + home_ + "/pics/logo.png') repeat"},
      {{"--center", "--size", "50%", quoted},
       "url('" + dir_.path() + "/it\\\\27 s a \\\\5c  pic.svg') no-repeat center/50%"},
      {{"--center", "--size", "contain", "~/pics/logo.png"}, "url('" + home_ + "/pics/logo.png') no-repeat center/contain"},
      {{"--center", "--size", "120px 2.5em", "~/pics/logo.png"},
       "url('" + home_ + "/pics/logo.png') no-repeat center/120px 2.5em"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args.back());
    Output o = KuvPlus({"setbg", "--print"}, c.args);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_THAT(o.out, HasSubstr("\"bg\": \"" + c.bg + "\",\n"));
  }
  // A relative path is made absolute against the working directory.
  std::filesystem::create_directories(dir_.path() + "/pics");
  std::ofstream(dir_.path() + "/pics/rel.png", std::ios::binary) << png;
  // The shell changes into the scratch directory first, so there is a known base for the relative
  // path. The pics/.. part has to disappear from the result, and --center without --size gives
  // center/auto.
  Output o = RunProgram(
      {"/bin/sh", "-c", "cd \"$1\" && exec \"$0\" setbg --print --center pics/../pics/rel.png", binary_, dir_.path()},
      BaseEnv(), dir_.path());
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("\"bg\": \"url('" + dir_.path() + "/pics/rel.png') no-repeat center/auto\""));

  const std::string text = File("notes.txt", "just words\n");
  struct Err {
    std::vector<std::string> args;
    std::string err;
  };
  // The length of a hex colour is checked before its digits: #12345 has five and gets the format
  // message, #12345G has six and gets the message about G. A colour given to a border flag is
  // reported with the flag's name in front. The type of an image is taken from its content, so
  // notes.txt is refused as text/plain.
  const Err kErrors[] = {
      {{home_ + "/grey"}, "Error: cannot access image file: stat " + home_ + "/grey: no such file or directory\n"},
      {{text}, "Error: file does not appear to be a valid image (detected type: text/plain)\n"},
      {{dir_.path()}, "Error: path is a directory, not an image file\n"},
      {{"#12345"}, "Error: color must be in #RRGGBB or #RRGGBBAA format\n"},
      {{"#12345G"}, "Error: invalid hex color: encoding/hex: invalid byte: U+0047 'G'\n"},
      {{"--opacity", "1.5", "red"}, "Error: opacity must be between 0.0 and 1.0\n"},
      {{"--opacity", "-0.1"}, "Error: opacity must be between 0.0 and 1.0\n"},
      {{"--border-color", "grey", "red"},
       "Error: --border-color: invalid color \"grey\": must be a hex color (#RRGGBB or #RRGGBBAA) or a CSS color "
       "name\n"},
      {{"--active-border-color", "#12", "red"},
       "Error: --active-border-color: color must be in #RRGGBB or #RRGGBBAA format\n"},
      // The size goes into the background's CSS text: nothing but a size may.
      {{"--center", "--size", "a;b", quoted},
       "Error: --size: invalid size \"a;b\": must be cover, contain, or one or two values each auto, a length (px, "
       "em, rem, ex, ch, vw, vh, vmin, vmax, cm, mm, q, in, pt, pc) or a percentage\n"},
      {{"--print", "--center", "--size", "50% auto;color:red", quoted},
       "Error: --size: invalid size \"50% auto;color:red\": must be cover, contain, or one or two values each auto, a "
       "length (px, em, rem, ex, ch, vw, vh, vmin, vmax, cm, mm, q, in, pt, pc) or a percentage\n"},
      // JSON has no number for it: a bad flag value, refused before anything is sent.
      {{"--opacity", "nan", "red"}, "Error: invalid argument \"nan\" for \"--opacity\" flag: not a finite number\n"},
      {{"--print", "--opacity", "-Inf"}, "Error: invalid argument \"-Inf\" for \"--opacity\" flag: not a finite number\n"},
  };
  for (const Err& c : kErrors) {
    SCOPED_TRACE(c.args.back());
    o = KuvPlus({"setbg"}, c.args);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
  }
  // Only the gray spelling is a colour name: grey is a file name.
  o = Kuv({"setbg", "grey"});
  // The name is taken relative to the working directory, so the message holds an absolute path
  // that ends in /grey.
  EXPECT_THAT(o.err, StartsWith("Error: cannot access image file: stat /"));
  EXPECT_THAT(o.err, testing::EndsWith("/grey: no such file or directory\n"));
  // Help first, then the error.
  for (auto args : {std::vector<std::string>{"setbg", "a", "b"}, {"setbg"}}) {
    o = Kuv(args);
    EXPECT_EQ(o.code, 1);
    EXPECT_THAT(o.err, HasSubstr("Set a background image or color for a tab."));
    // Three words mean that two arguments were given, which is one too many; the other list has
    // none.
    EXPECT_THAT(o.err, testing::EndsWith(args.size() == 3 ? "Error: too many arguments\n"
                                                          : "Error: setbg requires an image path or color value\n"));
  }
  // Looks back over the whole test: the --print runs, the table of errors and the usage errors all
  // left the metadata alone.
  EXPECT_TRUE(Sent("setmeta").empty());
}

}  // namespace
