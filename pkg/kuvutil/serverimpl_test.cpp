// Dispatch of incoming requests to server implementations, seen as the bytes
// an endpoint answers with.
#include "pkg/kuvutil/serverimpl.h"

#include <gtest/gtest.h>

#include "pkg/kuvutil/declmap.h"
#include "pkg/kuvutil/rpctest.h"

namespace kuvutil {
namespace {

using rpctest::Inject;
using rpctest::NextOut;
using rpctest::NoMoreOut;

// One endpoint with its server implementation, kept for the length of a test. The destructor
// closes the input channel, so an endpoint takes no requests beyond the test that made it.
struct Served {
  // impl may be null: the endpoint then answers each command that it finds declared with an error,
  // as a test below checks.
  explicit Served(std::shared_ptr<ServerImpl> impl)
      : rpc(MakeKuvRpc(kuvrpc::RpcContext{.RouteId = "proc:served"}, std::move(impl), "served")) {}
  ~Served() { rpc->InputCh->Close(); }
  // The bytes of the one answer to a request line.
  std::string Answer(std::string line) {
    // Takes one output message per request. A request that produced two would leave the second in
    // the channel, to be read as the answer to the next request, so streams are not tested through
    // this helper.
    Inject(*rpc, std::move(line));
    // The wait is bounded by kWait; a missing answer comes back as "<nothing>", which equals no
    // expected JSON and so fails the comparison instead of hanging the test.
    auto out = rpc->OutputCh->Recv(rpctest::kWait);
    return out.ok() ? *out : "<nothing>";
  }
  std::shared_ptr<KuvRpc> rpc;
};

TEST(DispatchTest, AnswersByDeclarationAndImplementation) {
  struct Case {
    std::string_view request;
    std::string_view answer;
  };
  // Answers are compared as whole strings, so field order, spacing and the absence of an empty
  // "data" or "error" field are part of what is checked.
  const Case cases[] = {
      // zero, one and several arguments
      {R"({"command":"testnoarg","reqid":"1","data":"ignored"})", R"({"resid":"1","data":7})"},
      {R"({"command":"testecho","reqid":"1","data":"hi"})", R"({"resid":"1","data":"hi"})"},
      {R"({"command":"testmultiarg","reqid":"1","data":{"args":["testarg",42,true]}})",
       R"({"resid":"1","data":"testarg:42:true"})"},
      // an integer argument is the exact value of its literal, whatever its form
      {R"({"command":"testmultiarg","reqid":"1","data":{"args":["a",4.2e1,false]}})", R"({"resid":"1","data":"a:42:false"})"},
      {R"({"command":"testint","reqid":"1","data":1e3})", R"({"resid":"1","data":1000})"},
      {R"({"command":"testint","reqid":"1","data":9007199254740993})", R"({"resid":"1","data":9007199254740993})"},
      {R"({"command":"testmultiarg","reqid":"1","data":{"args":["a",9007199254740993,false]}})",
       R"({"resid":"1","data":"a:9007199254740993:false"})"},
      {R"({"command":"testint","reqid":"1","data":1.5})",
       R"({"resid":"1","error":"error re-marshalling command data: json: cannot unmarshal number 1.5 into value of type int64"})"},
      // absent data: the zero value
      {R"({"command":"testrecord","reqid":"1"})",
       R"({"resid":"1","data":{"id":"","rwnd":0,"readerrouteid":"","writerrouteid":""}})"},
      // error-only calls: no data on success, the text on failure
      {R"({"command":"testfail","reqid":"1","data":""})", R"({"resid":"1"})"},
      {R"({"command":"testfail","reqid":"1","data":"disk full"})", R"({"resid":"1","error":"disk full"})"},
      // a null record is present data
      {R"({"command":"testnullptr","reqid":"1"})", R"({"resid":"1","data":null})"},
      {R"({"command":"testpanic","reqid":"1"})", R"({"resid":"1","error":"panic in handleRequest: boom"})"},
      // what cannot be served
      {R"({"command":"nosuchcommand","reqid":"1"})", R"({"resid":"1","error":"command \"nosuchcommand\" not found"})"},
      {R"({"command":"TestEcho","reqid":"1","data":"x"})", R"({"resid":"1","error":"command \"TestEcho\" not found"})"},
      {R"({"command":"eventsub","reqid":"1","data":{"event":"x"}})",
       R"({"resid":"1","error":"command not implemented \"eventsub\""})"},
      {R"({"command":"testmultiarg","reqid":"1","data":{"args":["a",1]}})",
       R"({"resid":"1","error":"command \"testmultiarg\" expected 3 args, got 2"})"},
      {R"({"command":"testmultiarg","reqid":"1"})", R"({"resid":"1","error":"command \"testmultiarg\" expected 3 args, got 0"})"},
      {R"({"command":"testmultiarg","reqid":"1","data":{}})",
       R"({"resid":"1","error":"command \"testmultiarg\" expected 3 args, got 0"})"},
      {R"({"command":"testmultiarg","reqid":"1","data":{"args":[1,2,true]}})",
       R"({"resid":"1","error":"error re-marshalling command data: json: cannot unmarshal number into value of type string"})"},
      {R"({"command":"testmultiarg","reqid":"1","data":[1,2,3]})",
       R"({"resid":"1","error":"error re-marshalling command data: json: cannot unmarshal array into value of type kuvrpc.MultiArg"})"},
  };
  // Declared before the endpoint, so it is destroyed after it and still captures whatever is
  // logged while the endpoint goes away.
  rpctest::LogCapture quiet;  // the panic case logs
  // One endpoint serves all cases in turn. The panic case sits in the middle on purpose of the
  // table's order: the cases after it show that a panicking handler does not stop the endpoint
  // from answering.
  Served s(std::make_shared<rpctest::TestServer>());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(s.Answer(std::string(c.request)), c.answer);
  }
  // The same panic reaches both sides: the caller reads "panic in handleRequest: boom", the log
  // has the word in brackets.
  EXPECT_TRUE(quiet.WaitFor("[panic] in handleRequest: boom"));
}

// The two refusals differ in wording, which tells them apart: with no implementation the command
// name comes before "not implemented", with a plain ServerImpl that has no such method it comes
// after.
TEST(DispatchTest, EndpointWithoutImplementationAndTheEmptyImplementation) {
  Served none(nullptr);
  EXPECT_EQ(none.Answer(R"({"command":"testecho","reqid":"1","data":"x"})"),
            R"({"resid":"1","error":"command \"testecho\" not implemented"})");
  Served empty(std::make_shared<ServerImpl>());
  EXPECT_EQ(empty.Answer(R"({"command":"testecho","reqid":"1","data":"x"})"),
            R"({"resid":"1","error":"command not implemented \"testecho\""})");
}

TEST(DispatchTest, RequestWithoutIdForAMissingMethodTellsTheSender) {
  Served s(std::make_shared<rpctest::TestServer>());
  // Without a reqid there is no response to carry the error, so it travels as a "message" command
  // whose route is the request's source, here "proc:sender".
  Inject(*s.rpc, R"({"command":"eventsub","source":"proc:sender","data":{"event":"x"}})");
  auto out = NextOut(s.rpc->OutputCh);
  ASSERT_TRUE(out);
  EXPECT_EQ(EncodeRpcMessage(*out),
            R"({"command":"message","route":"proc:sender","data":{"message":"command \"eventsub\" method \"EventSubCommand\" not found"}})");
  EXPECT_TRUE(NoMoreOut(s.rpc->OutputCh));

  // "message" itself is never answered that way, and a request without id
  // never gets a response.
  Inject(*s.rpc, R"({"command":"message","source":"proc:sender","data":{"message":"hi"}})");
  // TestServer does implement testecho, so the silence here comes from the missing reqid and not
  // from a missing method.
  Inject(*s.rpc, R"({"command":"testecho","data":"quiet"})");
  EXPECT_TRUE(NoMoreOut(s.rpc->OutputCh));
}

// Each item travels with "cont":true; the message that ends the stream has no "cont" and carries
// either nothing or the error. For data 2 that gives items 0 and 1 and then the bare end, three
// messages in all; a count of -1 gives the end alone.
TEST(DispatchTest, ResponseStreamsOnTheWire) {
  struct Case {
    std::string_view request;
    std::vector<std::string_view> answers;
  };
  const Case cases[] = {
      {R"({"command":"teststream","reqid":"s","data":2})",
       {R"({"resid":"s","cont":true,"data":0})", R"({"resid":"s","cont":true,"data":1})", R"({"resid":"s"})"}},
      {R"({"command":"teststream","reqid":"s","data":-1})", {R"({"resid":"s"})"}},
      {R"({"command":"teststreamerr","reqid":"s","data":1})",
       {R"({"resid":"s","cont":true,"data":0})", R"({"resid":"s","error":"stream broke"})"}},
      {R"({"command":"streamtest","reqid":"s"})",
       {R"({"resid":"s","cont":true,"data":1})", R"({"resid":"s","cont":true,"data":2})",
        R"({"resid":"s","cont":true,"data":3})", R"({"resid":"s"})"}},
      // a stream that never closes ends at the request's deadline
      {R"({"command":"teststreamhold","reqid":"s","timeout":50})",
       {R"({"resid":"s","cont":true,"data":1})", R"({"resid":"s"})"}},
  };
  // Held here as well as by the endpoint, because the test reaches into the server's held streams
  // afterwards.
  auto server = std::make_shared<rpctest::TestServer>();
  Served s(server);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Inject(*s.rpc, std::string(c.request));
    for (std::string_view want : c.answers) {
      auto out = NextOut(s.rpc->OutputCh);
      // Stops the test here, since the next line would otherwise dereference an empty optional.
      ASSERT_TRUE(out);
      EXPECT_EQ(EncodeRpcMessage(*out), want);
    }
    // Nothing may follow the ending message; this also keeps a late item from being taken for the
    // next case's answer, as all cases share the id "s".
    EXPECT_TRUE(NoMoreOut(s.rpc->OutputCh));
  }
  // Items produced after the deadline are refused and dropped.
  base::MutexLock lock(server->mu);
  // Only teststreamhold leaves its stream in held, and it ran once.
  ASSERT_EQ(server->held.size(), 1u);
  // The send itself succeeds; that the item was dropped shows only in the empty output checked
  // below.
  EXPECT_TRUE(server->held[0]->TrySend(kuvrpc::RespOrErrorUnion<int64_t>{2, std::nullopt}));
  // The caller already got its end message at the deadline, so closing the stream now must not
  // produce a second one.
  server->held[0]->Close();
  EXPECT_TRUE(NoMoreOut(s.rpc->OutputCh));
}

TEST(DispatchTest, MethodTableLookupIsByLowerCasedMethodName) {
  rpctest::TestServer server;
  const ServerMethodTable& table = server.KuvMethodTable();
  ASSERT_NE(table.Find("testmultiarg"), nullptr);
  EXPECT_EQ(table.Find("testmultiarg")->MethodName, "TestMultiArgCommand");
  EXPECT_EQ(table.Find("testmultiarg")->Key, "testmultiargcommand");
  // Find compares its argument as given: lower-casing applies to the method name when the table is
  // built, not to the lookup.
  EXPECT_EQ(table.Find("TestMultiArg"), nullptr);
  // A declared command, but TestServer binds no method for it, so the lookup yields null.
  EXPECT_EQ(table.Find("eventsub"), nullptr);
  // Binding one method twice panics while the table is being constructed. The extra parentheses
  // keep the macro from splitting its argument at the comma inside the braces.
  EXPECT_THROW((ServerMethodTable{Bind<rpctest::TestEchoCommand>(&rpctest::TestServer::TestEchoCommand),
                                  Bind<rpctest::TestEchoCommand>(&rpctest::TestServer::TestEchoCommand)}),
               base::PanicException);
}

TEST(DeclMapTest, TableHoldsTheDeclaredCommands) {
  const KuvCommandDeclMapType table = GenerateKuvCommandDeclMap();
  std::vector<std::string> names;
  for (const auto& [name, decl] : table) {
    names.push_back(name);
    EXPECT_EQ(name, decl.Command);
    // 7 is the length of the "Command" suffix: "eventsub" has 8 characters, "EventSubCommand" 15.
    EXPECT_EQ(decl.MethodName.size(), name.size() + 7) << name;
  }
  // The rows themselves are pinned by the command table's own test.
  EXPECT_EQ(names.size(), kuvrpc::kCommandCount);
  EXPECT_EQ(table.at("streamtest").CommandType, "responsestream");
  // at() throws when the row or its first data type is absent, so a lost declaration fails the
  // test instead of reading past the end.
  EXPECT_EQ(table.at("eventrecv").CommandDataTypes.at(0).Name(), "vps.VornEvent");
  EXPECT_EQ(table.at("eventsub").CommandDataTypes.at(0).Name(), "vps.SubscriptionRequest");

  // The live map adds what was registered before start-up.
  EXPECT_NE(FindCommandDecl("testecho"), nullptr);
  EXPECT_NE(FindCommandDecl("testmultiarg"), nullptr);
  EXPECT_EQ(FindCommandDecl("TestEcho"), nullptr);
}

TEST(DeclMapTest, MalformedDeclarationsPanicAtStartUp) {
  struct Case {
    kuvrpc::KuvRpcMethodDecl decl;
    std::string_view panic;
  };
  // Each row breaks one rule: the suffix, the lower-cased name, the known command type, and
  // uniqueness. The last relies on "message" being in the generated map already.
  const Case cases[] = {
      {{"getmeta", "call", "GetMeta", {}, std::nullopt}, R"(method "GetMeta" does not have Command suffix)"},
      {{"GetMeta", "call", "GetMetaCommand", {}, std::nullopt},
       R"(method "GetMetaCommand" declares command "GetMeta", which is not its lower-cased stem "getmeta")"},
      {{"getmeta", "stream", "GetMetaCommand", {}, std::nullopt}, R"(unsupported command type "stream")"},
      {{"message", "call", "MessageCommand", {}, std::nullopt},
       R"(method "MessageCommand" declares command "message", already declared by method "MessageCommand")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.panic);
    // A fresh map for each case, so that no case sees what another one added.
    KuvCommandDeclMapType m = GenerateKuvCommandDeclMap();
    try {
      AddKuvCommandDecl(m, c.decl);
      // Reached only if the malformed declaration was accepted.
      ADD_FAILURE() << "no panic";
    } catch (const base::PanicException& e) {
      EXPECT_EQ(std::string_view(e.what()), c.panic);
    }
  }
  (void)KuvCommandDeclMap();
  // The live map is fetched first, so the outcome does not depend on which tests ran before;
  // registering after that panics.
  EXPECT_THROW(RegisterCommandDecls<rpctest::TestEchoCommand>(), base::PanicException);
}

}  // namespace
}  // namespace kuvutil
