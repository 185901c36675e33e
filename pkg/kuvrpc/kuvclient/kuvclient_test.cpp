/*
 * Exercises the typed command wrappers and the helpers beneath them, from the request written to
 * the reply, error or stream returned. Two fixtures supply the other side. EndpointPair joins a
 * client to a server endpoint running TestServer, so a call makes the full round trip. RawPeer
 * leaves the client's channels to the test, which reads the requests itself and injects responses
 * a real server would not send, or sends none. Blocking calls against a RawPeer that wait for an
 * answer run on a second thread, while streams return their channel at once and need none.
 */
#include "pkg/kuvrpc/kuvclient/kuvclient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pkg/base/log.h"
#include "pkg/kuvutil/declmap.h"
#include "pkg/kuvutil/rpcmessage.h"
#include "pkg/rt/task.h"
#include "pkg/testutil/logcapture.h"

namespace kuvclient {
namespace {

using kuvrpc::CommandRemoteListEntriesRtnData;
using kuvrpc::RespOrErrorUnion;
using kuvrpc::RpcOpts;
using kuvutil::KuvRpc;
using kuvutil::RpcMessage;

// Generous: outcomes are waited on, never timed.
constexpr auto kWait = std::chrono::seconds(20);

// The id Block() uses by default; the server answers it with ordinary metadata.
constexpr std::string_view kBlockId = "4e0c7a52-1d3b-4f6e-9a8d-2b5c6e7f8a91";
// GetMetaCommand on the server turns this id into an "object not found" error.
constexpr std::string_view kMissingId = "0b6d2c1e-7f3a-4c5b-8e9d-1a2b3c4d5e6f";
constexpr std::string_view kNotANumberId = "7d1e9c3a-2b4f-4a6e-8c0d-5f1a3b7e9d24";  // its meta holds a NaN

vornobj::ORef Block(std::string_view oid = kBlockId) { return vornobj::ORef{"block", std::string(oid)}; }

kuvrpc::FileInfo Entry(std::string path) {
  kuvrpc::FileInfo fi;
  fi.Path = std::move(path);
  return fi;
}

// Serves a few real commands with scripted outcomes.
class TestServer : public kuvutil::ServerImpl {
 public:
  // The object id alone picks the outcome: kMissingId gives an error, kNotANumberId gives metadata
  // that cannot be written as JSON, and another id gives a "view" and an "oref" that echoes the
  // request.
  base::Result<vornobj::MetaMapType> GetMetaCommand(const rt::Context&, const kuvrpc::CommandGetMetaData& d) {
    if (d.ORef.OID == kMissingId) return base::Errorf("object not found: {}", d.ORef.String());
    vornobj::MetaMapType meta;
    meta["view"] = "term";
    meta["oref"] = d.ORef.String();
    // The handler itself succeeds here; the failure comes later, when its result has to be encoded
    // as the response.
    if (d.ORef.OID == kNotANumberId) meta["load"] = std::numeric_limits<double>::quiet_NaN();
    return meta;
  }
  base::Result<> SetMetaCommand(const rt::Context&, const kuvrpc::CommandSetMetaData& d) {
    // The quotes, newline and tab are there to show that error text crosses the wire unaltered.
    if (d.Meta && d.Meta->count("bad") != 0) return base::Error("invalid meta key \"bad\"\n\tsecond line");
    return {};
  }
  // Joins the three arguments into one string, so a lost, swapped or mistyped argument shows:
  // "testarg", 42 and true give "testarg:42:true".
  base::Result<std::string> TestMultiArgCommand(const rt::Context&, const std::string& s, int64_t n, bool b) {
    return fmt::format("{}:{}:{}", s, n, b);
  }
  base::Result<std::optional<kuvrpc::FileInfo>> RemoteFileInfoCommand(const rt::Context&, const std::string& path) {
    // A success holding an empty optional, which is different from an error; the client must see
    // the same distinction.
    if (path == "none") return std::optional<kuvrpc::FileInfo>();
    return std::optional<kuvrpc::FileInfo>(Entry(path));
  }
  // "three": items a, b, c; "broken": items a, b and the error "listing
  // broke".
  RespChan<CommandRemoteListEntriesRtnData> FileListStreamCommand(const rt::Context&, const kuvrpc::FileListData& d) {
    // The channel is filled before anyone can read it, so its capacity must cover the whole
    // script. At most three items are queued, which fits in 8; with too little room TrySend would
    // lose items unnoticed, as its result is ignored.
    auto ch = rt::MakeChan<RespOrErrorUnion<CommandRemoteListEntriesRtnData>>(8);
    auto item = [&](std::string name) {
      (void)ch->TrySend({CommandRemoteListEntriesRtnData{{Entry(std::move(name))}}, std::nullopt});
    };
    item("a");
    item("b");
    if (d.Path == "three") item("c");
    if (d.Path == "broken") (void)ch->TrySend({{}, base::Error("listing broke")});
    // Closing marks the end of the stream; the items already queued are still delivered.
    ch->Close();
    return ch;
  }
  // Its stem is not in KUVCLIENT_SENT_COMMANDS, so it has no wrapper and the test calls the stream
  // helper with the wire name "streamtest".
  RespChan<int64_t> StreamTestCommand(const rt::Context&) {
    auto ch = rt::MakeChan<RespOrErrorUnion<int64_t>>(4);
    for (int64_t i = 1; i <= 3; ++i) (void)ch->TrySend({i, std::nullopt});
    ch->Close();
    return ch;
  }

  const kuvutil::ServerMethodTable& KuvMethodTable() const override {
    // Built on the first call and shared by all instances. A handler added to this class is served
    // only once it is listed here too.
    static const kuvutil::ServerMethodTable& table = kuvutil::MakeServerMethodTable({
        KUV_SERVER_METHOD(TestServer, GetMeta),
        KUV_SERVER_METHOD(TestServer, SetMeta),
        KUV_SERVER_METHOD(TestServer, TestMultiArg),
        KUV_SERVER_METHOD(TestServer, RemoteFileInfo),
        KUV_SERVER_METHOD(TestServer, FileListStream),
        KUV_SERVER_METHOD(TestServer, StreamTest),
    });
    return table;
  }
};

// Two endpoints joined by channels: the client and a server endpoint
// serving impl.
class EndpointPair {
 public:
  // The client gets no server implementation and so only sends. One pump for each direction
  // carries the output of one endpoint to the input of the other.
  explicit EndpointPair(std::shared_ptr<kuvutil::ServerImpl> impl) {
    client = kuvutil::MakeKuvRpc(kuvrpc::RpcContext{.RouteId = "proc:client"}, nullptr, "client");
    server = kuvutil::MakeKuvRpc(kuvrpc::RpcContext{.RouteId = "proc:server"}, std::move(impl), "server");
    Pump(client, server);
    Pump(server, client);
  }
  // Closing an endpoint's input makes it close its output, which ends the pump reading that
  // output. Both inputs must be closed, since there is a pump on each side, and the wait must come
  // last because the pumps use wg_ through this.
  ~EndpointPair() {
    client->InputCh->Close();
    server->InputCh->Close();
    wg_.Wait();
  }
  std::shared_ptr<KuvRpc> client;
  std::shared_ptr<KuvRpc> server;

 private:
  void Pump(const std::shared_ptr<KuvRpc>& from, const std::shared_ptr<KuvRpc>& to) {
    // Counted before the task starts; otherwise the destructor could find a count of zero and
    // destroy wg_ while a pump still runs.
    wg_.Add(1);
    // The endpoints are captured by value, so the task keeps them alive for as long as it runs.
    rt::Go("kuvclient_test:pump", [this, from, to] {
      while (auto msg = from->OutputCh->Recv()) {
        // During shutdown the receiving side may already be closed, and then there is nobody left
        // to deliver to.
        if (to->InputCh->Send(baseds::RpcInputChType{std::move(*msg), 0}) == rt::ChanStatus::kClosed) break;
      }
      wg_.Done();
    });
  }
  // Counts the running pumps; the destructor waits for it to reach zero.
  rt::WaitGroup wg_;
};

// A client endpoint whose peer is the test itself: it reads what the client
// writes and injects what the client receives.
class RawPeer {
 public:
  // No pump is attached, so what the client writes stays in OutputCh until Next() takes it. Tests
  // rely on this to check that nothing was sent.
  RawPeer() : rpc(kuvutil::MakeKuvRpc(kuvrpc::RpcContext{.RouteId = "proc:raw"}, nullptr, "raw")) {}
  ~RawPeer() { rpc->InputCh->Close(); }

  // Takes the oldest message the client wrote, waiting up to kWait. A missing or unreadable
  // message is recorded as a failure and gives an empty RpcMessage, so the caller carries on and
  // its own checks fail as well.
  RpcMessage Next() {
    rt::RecvResult<std::string> r = rpc->OutputCh->Recv(kWait);
    if (!r.ok()) {
      ADD_FAILURE() << "the client wrote nothing";
      return {};
    }
    auto msg = kuvutil::DecodeRpcMessage(*r);
    if (!msg) {
      ADD_FAILURE() << msg.error().message();
      return {};
    }
    return std::move(*msg);
  }
  void Inject(const RpcMessage& msg) {
    (void)rpc->InputCh->Send(baseds::RpcInputChType{kuvutil::EncodeRpcMessage(msg), 0});
  }
  // Answers the request whose ReqId is passed as resId. With cont false this is the final
  // response; with cont true the request stays open for more, as in a stream.
  void Respond(const std::string& resId, std::string data, bool cont = false) {
    RpcMessage resp;
    resp.ResId = resId;
    resp.Cont = cont;
    resp.Data = json::RawMessage{std::move(data)};
    Inject(resp);
  }

  std::shared_ptr<KuvRpc> rpc;
};

// Every item of a stream until its channel closes, as "<paths>" or
// "error:<text>"; the final empty item reads "".
std::vector<std::string> Drain(const RespChan<CommandRemoteListEntriesRtnData>& ch) {
  std::vector<std::string> items;
  for (;;) {
    rt::RecvResult<RespOrErrorUnion<CommandRemoteListEntriesRtnData>> r = ch->Recv(kWait);
    // Closing is the normal end and is tested before ok(), which is false for a closed channel
    // too. What remains after this test is a wait that ran out.
    if (r.status == rt::ChanStatus::kClosed) return items;
    if (!r.ok()) {
      ADD_FAILURE() << "the stream neither delivered nor closed";
      return items;
    }
    if (r->Error) {
      items.push_back("error:" + r->Error->message());
      // Reading goes on after an error item, so anything wrongly delivered behind it would appear
      // in the result.
      continue;
    }
    std::string paths;
    // An item without files leaves the text empty, which is how the final item of a normal stream
    // comes out as "".
    for (const kuvrpc::FileInfo& fi : r->Response.FileInfo) paths += fi.Path;
    items.push_back(paths);
  }
}

// Gives an endpoint that has fully shut down. Closing the input only starts the shutdown; reading
// until the output closes waits for it to finish, so later sends fail predictably.
std::shared_ptr<KuvRpc> StoppedEndpoint() {
  auto rpc = kuvutil::MakeKuvRpc(kuvrpc::RpcContext{}, nullptr, "stopped");
  rpc->InputCh->Close();
  // Once its output has closed, nothing more can be sent.
  while (rpc->OutputCh->Recv()) {
  }
  return rpc;
}

// ---------------------------------------------------------------------------
// The table and the wrappers

// The commands this system sends.
const std::set<std::string> kSentCommands = {
    "authenticate", "authenticatejobmanager", "authenticatejobmanagerverify", "authenticatetojobmanager",
    "authenticatetoken", "authenticatetokenverify", "badgewatchpid", "blockinfo", "blockjobstatus", "blockslist",
    "connconnect", "conndisconnect", "connensure", "connreinstallkuv", "connstatus", "controlgetrouteid",
    "createblock", "debugterm", "deleteblock", "electronsystembell", "eventpublish", "eventrecv", "eventsub",
    "fileappend", "filecopy", "filecreate", "filedelete", "fileinfo", "fileliststream", "filemove", "filestream",
    "filewrite", "getallvars", "getfullconfig", "getjwtpublickey", "getmeta", "getsecrets",
    "getsecretslinuxstoragebackend", "getsecretsnames", "getupdatechannel", "getvar", "jobcmdexited",
    "jobcontrollerattachjob", "jobcontrollerconnectedjobs", "jobcontrollerdeletejob", "jobcontrollerdetachjob",
    "jobcontrollerdisconnectjob", "jobcontrollerexitjob", "jobcontrollerlist", "jobcontrollerreconnectjob",
    "jobcontrollerreconnectjobsforconn", "jobcontrollerstartjob", "kuvactivity", "message", "notify", "path",
    "remotefileinfo", "remotefilestream", "resolveids", "routeannounce", "routeunannounce", "sendtelemetry",
    "setblockfocus", "setconfig", "setmeta", "setpeerinfo", "setsecrets", "setvar", "startjob", "streamdata",
    "streamdataack", "termgetscrollbacklines", "testmultiarg", "vornaiaddcontext", "vornfilereadstream", "vorninfo",
    "webselector", "workspacelist", "wsldefaultdistro", "wslstatus",
};

// Compares whole sets, so a stem missing from the macro list and one added without updating
// kSentCommands both fail. The declaration map is larger than the list: "remotelistentries" is
// declared although it has no wrapper.
TEST(KuvClient, EverySentCommandHasAWrapperAndEveryCommandADeclaration) {
  std::set<std::string> wrapped;
// Reads the wire name from the declaration, so the comparison covers the names really sent and not
// just the stems.
#define KUVCLIENT_TEST_NAME(Stem) wrapped.insert(std::string(::kuvrpc::Stem##Command::kCommand));
  KUVCLIENT_SENT_COMMANDS(KUVCLIENT_TEST_NAME)
#undef KUVCLIENT_TEST_NAME
  EXPECT_EQ(kSentCommands.size(), 80u);
  EXPECT_EQ(wrapped, kSentCommands);

  const kuvutil::KuvCommandDeclMapType& decls = kuvutil::KuvCommandDeclMap();
  EXPECT_EQ(decls.size(), 177u);
  size_t streams = 0;
  // The comparison counts as 1 or 0, so the sum is the number of stream declarations.
  for (const auto& [name, decl] : decls) streams += decl.CommandType == "responsestream";
  EXPECT_EQ(streams, 7u);
  // Must be fatal, because the next line dereferences the pointer.
  ASSERT_NE(kuvutil::FindCommandDecl("remotelistentries"), nullptr);
  EXPECT_EQ(kuvutil::FindCommandDecl("remotelistentries")->MethodName, "RemoteListEntriesCommand");
}

// Checks the request as written, for each shape of argument: a record, none, several, plain text
// and maps. No arguments means empty data, a single one is sent as itself, and several are wrapped
// as {"args":[...]}.
TEST(KuvClient, WrappersSendTheirCommandNameDataAndRoute) {
  struct Case {
    std::string_view name;
    std::function<void(const std::shared_ptr<KuvRpc>&)> send;
    std::string_view command;
    std::string_view data;  // "" for none
    std::string_view route;
  };
  // Must outlive the cases, since one of the lambdas holds it by reference.
  const RpcOpts toControl{.Route = "$control"};
  const std::vector<Case> cases = {
      {"record argument",
       [](auto& rpc) { (void)GetMetaCommand(rpc, {.ORef = Block()}); },
       "getmeta", R"({"oref":"block:4e0c7a52-1d3b-4f6e-9a8d-2b5c6e7f8a91"})", ""},
      {"no argument", [&](auto& rpc) { (void)ControlGetRouteIdCommand(rpc, &toControl); }, "controlgetrouteid", "",
       "$control"},
      {"several arguments as a MultiArg", [](auto& rpc) { (void)TestMultiArgCommand(rpc, "testarg", 42, true); },
       "testmultiarg", R"({"args":["testarg",42,true]})", ""},
      {"text argument", [](auto& rpc) { (void)JobControllerDeleteJobCommand(rpc, "job-1"); },
       "jobcontrollerdeletejob", R"("job-1")", ""},
      {"map of counters", [](auto& rpc) { (void)KuvActivityCommand(rpc, {{"getmeta", 1}, {"getmeta#error", 1}}); },
       "kuvactivity", R"({"getmeta":1,"getmeta#error":1})", ""},
      {"map with a null value",
       [](auto& rpc) { (void)SetSecretsCommand(rpc, {{"A", "x"}, {"B", std::nullopt}}); },
       "setsecrets", R"({"A":"x","B":null})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer;
    // The call blocks until it is answered, so it runs on its own thread while this one plays the
    // server.
    auto done = std::async(std::launch::async, [&] { c.send(peer.rpc); });
    RpcMessage req = peer.Next();
    EXPECT_EQ(req.Command, c.command);
    EXPECT_EQ(req.Data.bytes, c.data);
    EXPECT_EQ(req.Route, c.route);
    // A request that expects an answer carries an id; Respond() needs it to address the reply.
    EXPECT_FALSE(req.ReqId.empty());
    // The reply only lets the call return. Its result is discarded by the lambda, so empty data
    // will do for every command here.
    peer.Respond(req.ReqId, "");
    // Joins the call before peer, which the thread uses by reference, is destroyed.
    done.get();
  }
}

// ---------------------------------------------------------------------------
// Calls

TEST(KuvClient, CallReturnsTheDecodedReply) {
  // Covers the full round trip for a map, a string, an optional record and a command without a
  // response type.
  auto server = std::make_shared<TestServer>();
  EndpointPair pair(server);

  auto meta = GetMetaCommand(pair.client, {.ORef = Block()});
  ASSERT_TRUE(meta) << meta.error().message();
  // The server sets "view" first, yet "oref" comes first in the text: the expected string follows
  // the writer's key order and not the order of insertion.
  EXPECT_EQ(json::Marshal(*meta), R"({"oref":"block:4e0c7a52-1d3b-4f6e-9a8d-2b5c6e7f8a91","view":"term"})");

  auto multi = TestMultiArgCommand(pair.client, "testarg", 42, true);
  ASSERT_TRUE(multi) << multi.error().message();
  EXPECT_EQ(*multi, "testarg:42:true");

  auto info = RemoteFileInfoCommand(pair.client, "/tmp/x");
  // Two layers are tested: first that the call succeeded, then that a record came back. The order
  // matters, as the optional can be read only from a successful result.
  ASSERT_TRUE(info && info->has_value());
  EXPECT_EQ((*info)->Path, "/tmp/x");

  // A null reply reads as an absent record.
  auto none = RemoteFileInfoCommand(pair.client, "none");
  // The call itself must succeed; only the record inside it is absent.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  vornobj::MetaMapType set;
  set["view"] = "web";
  EXPECT_TRUE(SetMetaCommand(pair.client, {.ORef = Block(), .Meta = set}));
}

TEST(KuvClient, CallPassesTheErrorTextThroughExactly) {
  auto server = std::make_shared<TestServer>();
  EndpointPair pair(server);

  // The client adds no prefix and trims nothing, so callers see the handler's own words. The
  // reference in the message also shows that the id reached the server intact.
  auto meta = GetMetaCommand(pair.client, {.ORef = Block(kMissingId)});
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error().message(), "object not found: block:0b6d2c1e-7f3a-4c5b-8e9d-1a2b3c4d5e6f");

  vornobj::MetaMapType bad;
  bad["bad"] = 1;
  auto set = SetMetaCommand(pair.client, {.ORef = Block(), .Meta = bad});
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(), "invalid meta key \"bad\"\n\tsecond line");

  // A server that serves nothing refuses by name.
  EndpointPair empty(std::make_shared<KuvServer>());
  auto refused = GetMetaCommand(empty.client, {.ORef = Block()});
  ASSERT_FALSE(refused);
  // The refusal comes back as an ordinary error response and quotes the wire name, not the
  // wrapper's name.
  EXPECT_EQ(refused.error().message(), "command not implemented \"getmeta\"");
}

// JSON cannot carry NaN or the infinities: a request or an answer holding
// one fails with the writer's error, and nothing goes out in its place.
TEST(KuvClient, NumbersJsonCannotCarryFailTheCallAndNothingIsSent) {
  RawPeer peer;
  // Should the request be sent after all, the call would end soon with the timeout text and fail
  // the comparison below, without a long wait.
  const RpcOpts shortWait{.Timeout = 20};
  vornobj::MetaMapType inf;
  inf["x"] = std::numeric_limits<double>::infinity();
  auto set = SetMetaCommand(peer.rpc, {.ORef = Block(), .Meta = inf}, &shortWait);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(), "json: unsupported value: +Inf");
  // Nothing drains a RawPeer's output, so a length of zero shows that no request was written, not
  // even a partial or substituted one.
  EXPECT_EQ(peer.rpc->OutputCh->Len(), 0u);

  auto server = std::make_shared<TestServer>();
  EndpointPair pair(server);
  // The other direction: the request is plain and goes out, but the metadata the server returns
  // holds a NaN. The encoding error has to reach the client as the call's error.
  auto meta = GetMetaCommand(pair.client, {.ORef = Block(kNotANumberId)});
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error().message(), "json: unsupported value: NaN");
}

TEST(KuvClient, CallFailuresAreReturnedAsErrors) {
  const RpcOpts shortWait{.Timeout = 20};
  const RpcOpts noResponse{.NoResponse = true};
  RawPeer silent;  // never answers
  const std::shared_ptr<KuvRpc> stopped = StoppedEndpoint();
  struct Case {
    std::string_view name;
    base::Result<vornobj::MetaMapType> got;
    std::string_view want;
  };
  // The calls run here, in order, while the array is being built; the loop below only compares
  // their results. A null endpoint is refused even when no response is wanted, so NoResponse does
  // not hide that mistake.
  const Case cases[] = {
      {"no endpoint", GetMetaCommand(nullptr, {.ORef = Block()}), "nil kuvrpc passed to kuvclient"},
      {"no endpoint, no response wanted",
       GetMetaCommand(nullptr, {.ORef = Block()}, &noResponse),
       "nil kuvrpc passed to kuvclient"},
      {"no response in time", GetMetaCommand(silent.rpc, {.ORef = Block()}, &shortWait),
       "EC-TIME: timeout waiting for response"},
      {"stopped endpoint", GetMetaCommand(stopped, {.ORef = Block()}),
       "server is no longer running, cannot send new requests"},
      {"empty command", sendRpcRequestCallHelper<vornobj::MetaMapType>(silent.rpc, "", json::RawMessage{}),
       "command cannot be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fatal, so that error() is never read from a successful result.
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().message(), c.want);
  }
  // Drain what the silent peer was sent.
  (void)silent.Next();
}

// A reply can arrive in time and still fail the call, when its data does not fit the response
// type.
TEST(KuvClient, CallWithAReplyThatDoesNotDecodeFails) {
  RawPeer peer;
  auto call = std::async(std::launch::async, [&] { return GetMetaCommand(peer.rpc, {.ORef = Block()}); });
  RpcMessage req = peer.Next();
  // Valid JSON, but a string where the metadata needs an object. The wording of the error is the
  // decoder's, so the test asks only that there is some.
  peer.Respond(req.ReqId, R"("not an object")");
  base::Result<vornobj::MetaMapType> got = call.get();
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().message().empty());
}

// With NoResponse the call returns once the command is written, so it can run on this thread
// although nobody answers. Both messages wait in the output and are read afterwards.
TEST(KuvClient, CallWithNoResponseOnlyWritesTheCommand) {
  RawPeer peer;
  const RpcOpts opts{.NoResponse = true, .Route = "conn:x"};
  auto got = GetMetaCommand(peer.rpc, {.ORef = Block()}, &opts);
  ASSERT_TRUE(got) << got.error().message();
  // Success with a default-constructed response: callers cannot tell this from an empty reply
  // except by the options they passed.
  EXPECT_TRUE(got->empty());
  EXPECT_TRUE(SetMetaCommand(peer.rpc, {.ORef = Block()}, &opts));

  RpcMessage first = peer.Next();
  EXPECT_EQ(first.Command, "getmeta");
  // Without an id no response could be matched to the command, which marks it as one that expects
  // none.
  EXPECT_EQ(first.ReqId, "");
  EXPECT_EQ(first.Route, "conn:x");
  EXPECT_EQ(first.Data.bytes, R"({"oref":"block:4e0c7a52-1d3b-4f6e-9a8d-2b5c6e7f8a91"})");
  EXPECT_EQ(peer.Next().Command, "setmeta");
}

// ---------------------------------------------------------------------------
// Response streams

TEST(KuvClient, StreamDeliversItsItemsInOrder) {
  auto server = std::make_shared<TestServer>();
  EndpointPair pair(server);
  const std::shared_ptr<KuvRpc> stopped = StoppedEndpoint();
  struct Case {
    std::string_view name;
    std::shared_ptr<KuvRpc> rpc;
    std::string path;
    std::vector<std::string> want;
  };
  // A normal end adds one empty item after the last real one, so "three" gives four items. An
  // error item is itself the last, and failures before sending also arrive as a single error item,
  // so a caller always gets a channel to read.
  const std::vector<Case> cases = {
      {"normal end: the items, then the final empty item", pair.client, "three", {"a", "b", "c", ""}},
      {"an error item ends the stream", pair.client, "broken", {"a", "b", "error:listing broke"}},
      {"no endpoint", nullptr, "three", {"error:nil kuvrpc passed to kuvclient"}},
      {"stopped endpoint", stopped, "three", {"error:server is no longer running, cannot send new requests"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, because the helper stores a StreamCancelFn in the options it is given.
    RpcOpts opts;
    EXPECT_EQ(Drain(FileListStreamCommand(c.rpc, {.Path = c.path}, &opts)), c.want);
  }

  // Without options, and without an argument.
  auto ch = sendRpcRequestResponseStreamHelper<int64_t>(pair.client, "streamtest", json::RawMessage{});
  std::vector<int64_t> got;
  // Ends when the channel closes; there is no time limit on this read.
  while (auto item = ch->Recv()) {
    ASSERT_FALSE(item->Error);
    got.push_back(item->Response);
  }
  // The final empty item decodes as a zero int64_t, hence 1, 2, 3 and then 0. For such a type it
  // looks just like a real value of zero.
  EXPECT_EQ(got, (std::vector<int64_t>{1, 2, 3, 0}));
}

TEST(KuvClient, StreamThatTimesOutEndsWithTheTimeoutItem) {
  // The test plays the server, one that never ends its stream: a server
  // endpoint would end it itself at the same deadline, and its final
  // response could come first. Long enough for the first item to come
  // first on a loaded machine.
  RawPeer peer;
  RpcOpts opts{.Timeout = 1000};
  // Returns the channel without waiting for a response, so the same thread can go on to play the
  // server.
  auto ch = FileListStreamCommand(peer.rpc, {.Path = "hold"}, &opts);
  RpcMessage req = peer.Next();
  // Marked as continuing, so only the deadline can end this stream.
  peer.Respond(req.ReqId, R"({"fileinfo":[{"path":"h1"}]})", true);
  EXPECT_EQ(Drain(ch), (std::vector<std::string>{"h1", "error:EC-TIME: timeout waiting for response"}));
}

TEST(KuvClient, StreamDecodeErrorEndsItAndLaterResponsesAreDropped) {
  // Declared before the endpoint so that it captures everything logged during the test.
  testutil::LogCapture logs;
  RawPeer peer;
  // Far longer than the test needs, so the end of the stream can only come from the decode error.
  RpcOpts opts{.Timeout = 60000};
  auto ch = FileListStreamCommand(peer.rpc, {.Path = "/"}, &opts);
  RpcMessage req = peer.Next();
  EXPECT_EQ(req.Command, "fileliststream");
  EXPECT_EQ(req.Data.bytes, R"({"path":"/"})");

  peer.Respond(req.ReqId, R"({"fileinfo":[{"path":"a"}]})", true);
  // Valid JSON of the wrong shape, and still marked as continuing: the server has not ended the
  // stream, the client does so on its own.
  peer.Respond(req.ReqId, R"({"fileinfo":"not a list"})", true);
  std::vector<std::string> items = Drain(ch);
  // Fatal, because the items are read by index below. Exactly two also means that no empty item
  // follows the error.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], "a");
  EXPECT_THAT(items[1], testing::StartsWith("error:"));

  // The server goes on streaming; more than the request's queue holds.
  for (int i = 0; i < 40; ++i) peer.Respond(req.ReqId, R"({"fileinfo":[{"path":"late"}]})", true);
  // The endpoint handles its input in order: once this call is answered,
  // every late response has been handled.
  auto call = std::async(std::launch::async, [&] { return TestMultiArgCommand(peer.rpc, "x", 1, false); });
  RpcMessage next = peer.Next();
  // Messages are read in the order written, so this also shows that the client wrote nothing
  // between the stream's request and this call.
  EXPECT_EQ(next.Command, "testmultiarg");
  peer.Respond(next.ReqId, R"("done")");
  auto got = call.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "done");
  // Had late responses still been queued for the abandoned stream, its full queue would have held
  // up the endpoint and logged this text.
  EXPECT_EQ(logs.Count("blocking on response"), 0u);
}

// The stream ends quietly only when the endpoint closed its queue; a peer's
// error with the same words is an error item like any other.
TEST(KuvClient, StreamPeerErrorWithTheClosedQueueTextIsAnErrorItem) {
  RawPeer peer;
  RpcOpts opts;
  // The helper tells its own closed queue from a peer's error by identity, through
  // IsResponseQueueClosed; comparing text would swallow the error injected below.
  auto ch = FileListStreamCommand(peer.rpc, {.Path = "/"}, &opts);
  RpcMessage req = peer.Next();
  peer.Respond(req.ReqId, R"({"fileinfo":[{"path":"a"}]})", true);
  // Cont stays false, so this is the final response and the stream closes after it.
  RpcMessage err;
  err.ResId = req.ReqId;
  err.Error = "response channel closed";
  peer.Inject(err);
  EXPECT_EQ(Drain(ch), (std::vector<std::string>{"a", "error:response channel closed"}));
}

TEST(KuvClient, StreamCancelSendsTheCancelAndClosesTheStream) {
  RawPeer peer;
  RpcOpts opts;
  auto ch = FileListStreamCommand(peer.rpc, {.Path = "/"}, &opts);
  // Set by the time the wrapper returns, so a caller can cancel before any item has arrived.
  ASSERT_TRUE(opts.StreamCancelFn);
  RpcMessage req = peer.Next();
  peer.Respond(req.ReqId, R"({"fileinfo":[{"path":"a"}]})", true);
  // Taking one item first proves that the stream is running, so the cancel acts on a live request.
  auto first = ch->Recv(kWait);
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->Error);

  // The context limits only the sending of the cancel, not the stream.
  auto [ctx, cancel] = rt::WithTimeout(rt::Background(), kWait);
  EXPECT_TRUE(opts.StreamCancelFn(ctx));
  cancel();
  RpcMessage cancelMsg = peer.Next();
  EXPECT_TRUE(cancelMsg.Cancel);
  // The cancel reuses the id of the original request, which is how the server knows what to stop.
  EXPECT_EQ(cancelMsg.ReqId, req.ReqId);

  // A response already on its way is dropped; the stream closes without an item.
  peer.Respond(req.ReqId, R"({"fileinfo":[{"path":"late"}]})", true);
  // Not even the final empty item of a normal end appears, so a reader sees a cancelled stream
  // simply close.
  EXPECT_EQ(Drain(ch), std::vector<std::string>{});
}

}  // namespace
}  // namespace kuvclient
