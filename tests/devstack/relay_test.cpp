/*
 * Runs a relay between a scripted gRPC agent and plain HTTP clients, with a real control plane
 * deciding who may connect and which models exist. The fixture starts both servers, logs in and
 * registers one agent; a test then publishes a model, connects a FakeAgent with those credentials
 * and posts chat requests to the public port. Each such request reaches the agent as an
 * inference_request, and what the agent sends back becomes the HTTP answer or its event stream.
 * The agent has to say hello before it serves, and its destruction is how tests simulate a lost
 * connection. Agent status is read back from the control plane, not from the relay.
 */
#include "devstack/relay.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "devstack/controlplane.h"
#include "devstack/directory_client.h"
#include "devstack/helpers.h"
#include "relay/v1/relay.grpc.pb.h"
#include "testutil/tempdir.h"

namespace veldrin::devstack {
namespace {

namespace pb = relay::v1;
using testing::Call;
using testing::json;
using testing::Post;
using testing::SSEData;
using veldrin::testutil::WaitUntil;

// An agent on the far end of Connect, driven by the test.
class FakeAgent {
 public:
  // Connect takes the address of ctx_ and is called on stub_, so both must be built before
  // stream_. Members are initialised in the order they are declared, not in the order written
  // here.
  explicit FakeAgent(int port)
      : stub_(pb::RelayService::NewStub(
            grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()))),
        stream_(stub_->Connect(&ctx_)) {}
  // Cancelling makes a Read that is blocked in the Serve thread return false, which ends its loop
  // and lets join return. Destroying reader_ while still joinable would terminate the process. To
  // the relay this looks like an agent that vanished without a goodbye.
  ~FakeAgent() {
    ctx_.TryCancel();
    if (reader_.joinable()) reader_.join();
  }

  // Sends a hello and returns the relay's first answer.
  pb::RelayServerMessage Hello(const std::string& id, const std::string& token) {
    pb::RelayClientMessage m;
    m.mutable_hello()->set_agent_id(id);
    m.mutable_hello()->set_agent_token(token);
    m.mutable_hello()->set_protocol_version("relay.v1");
    Send(m);
    pb::RelayServerMessage reply;
    // A failed read is recorded but does not stop the test: the caller gets an empty message, on
    // which its own has_hello_ack or has_error check then fails.
    EXPECT_TRUE(stream_->Read(&reply));
    return reply;
  }
  bool Send(const pb::RelayClientMessage& m) {
    // A gRPC stream allows one reader and one writer at the same time, but not two writers. The
    // lock keeps writes from the Serve thread and from the test's own thread apart.
    std::lock_guard lk(writeMu_);
    return stream_->Write(m);
  }
  // Not to be mixed with Serve on the same agent: its thread reads continuously, and two reads at
  // once on one stream are not allowed.
  bool Read(pb::RelayServerMessage* m) { return stream_->Read(m); }

  // Answers every inference_request with `script` on a thread of its own.
  void Serve(std::function<void(const pb::InferenceRequest&, FakeAgent&)> script) {
    // The script is copied into the thread, but whatever it captured by reference is not, so those
    // variables must still exist whenever a request arrives. Call this after Hello, or the thread
    // would compete for the relay's first answer.
    reader_ = std::thread([this, script] {
      pb::RelayServerMessage m;
      while (stream_->Read(&m))
        if (m.has_inference_request()) script(m.inference_request(), *this);
    });
  }
  void Chunk(const std::string& id, const std::string& delta) {
    pb::RelayClientMessage m;
    m.mutable_inference_response_chunk()->set_request_id(id);
    m.mutable_inference_response_chunk()->set_delta(delta);
    Send(m);
  }
  void Complete(const std::string& id, const std::string& finish, const std::string& code = "",
                const std::string& message = "") {
    pb::RelayClientMessage m;
    auto* c = m.mutable_inference_response_complete();
    c->set_request_id(id);
    c->set_finish_reason(finish);
    // The error field is touched only when there is a code, because calling mutable_error would
    // already make it present in the message. A message passed without a code is dropped.
    if (!code.empty()) {
      c->mutable_error()->set_code(code);
      c->mutable_error()->set_message(message);
    }
    Send(m);
  }
  void Whole(const std::string& id, const std::string& content, const std::string& code = "",
             const std::string& message = "") {
    pb::RelayClientMessage m;
    auto* r = m.mutable_inference_response();
    r->set_request_id(id);
    // An answer carries either content or an error. With a code set, the content argument is
    // ignored and no finish reason is sent.
    if (code.empty()) {
      r->set_content(content);
      r->set_finish_reason("stop");
    } else {
      r->mutable_error()->set_code(code);
      r->mutable_error()->set_message(message);
    }
    Send(m);
  }

 private:
  // The context must outlive the call made with it. Being declared first it is destroyed last,
  // after stream_ and stub_.
  grpc::ClientContext ctx_;
  std::unique_ptr<pb::RelayService::Stub> stub_;
  std::unique_ptr<grpc::ClientReaderWriter<pb::RelayClientMessage, pb::RelayServerMessage>> stream_;
  std::mutex writeMu_;
  std::thread reader_;
};

// Each test gets its own pair of servers on ports chosen by the system, so no state such as the
// relay mode or the reconnect count carries over from one test to the next.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cp_.Start({"127.0.0.1", 0}));
    ASSERT_TRUE(relay_.Start());
    auto r = Post(cp_.Port(), "/api/auth/login", {{"username", "demo"}, {"password", "pw"}});
    token_ = r.body["accessToken"];
    // Registration is done with the user's token and yields a separate agent token. The first is
    // for HTTP calls to the control plane, the second goes into the agent's hello.
    auto a = Post(cp_.Port(), "/api/agents/register", {{"deviceFingerprint", "fp"}}, token_);
    agentId_ = a.body["agentId"];
    agentToken_ = a.body["agentToken"];
  }

  // A published model "public-name" that the agent knows as "local-id".
  void publish() {
    // The id returned here forms the path of the next two calls: a detection result reported as
    // good, then the publication. The address on port 1 is only registered, since FakeAgent
    // answers in place of a model server.
    auto m = Post(cp_.Port(), "/api/models",
                  {{"agentId", agentId_}, {"name", "n"}, {"modelId", "local-id"}, {"baseURL", "http://127.0.0.1:1"}},
                  token_);
    std::string id = m.body["id"];
    Post(cp_.Port(), "/api/models/" + id + "/detect-result", {{"ok", true}}, token_);
    // ASSERT_EQ in a helper returns from the helper only. A test whose publication failed runs on
    // and shows further failures at its chat requests.
    ASSERT_EQ(Post(cp_.Port(), "/api/models/" + id + "/publish", {{"publicModelName", "public-name"}}, token_).status,
              200);
  }
  json relayStatus() { return Call(cp_.Port(), "GET", "/api/agents/" + agentId_ + "/relay-status", "", token_).body; }
  testing::Reply chat(bool stream) {
    // The system message has its content as a plain string and the user message as a list of one
    // text part, so both forms allowed by the chat API go through the relay.
    return Post(relay_.PublicPort(), "/v1/chat/completions",
                {{"model", "public-name"},
                 {"stream", stream},
                 {"messages",
                  {{{"role", "system"}, {"content", "be brief"}},
                   {{"role", "user"}, {"content", {{{"type", "text"}, {"text", "hi"}}}}}}}});
  }

  // relay_ is built from cp_, so cp_ has to be declared first; it is then also destroyed last. The
  // heartbeat of 1234 ms is there to be recognised in the hello ack.
  ControlPlane cp_{ControlPlaneOptions{.demoPassword = "pw"}};
  Relay relay_{RelayOptions{.grpcListen = {"127.0.0.1", 0}, .publicListen = {"127.0.0.1", 0}, .heartbeatMs = 1234},
               cp_};
  std::string token_, agentId_, agentToken_;
};

TEST_F(RelayTest, HelloIsCheckedAgainstTheControlPlane) {
  struct Case {
    const char* name;
    std::string id, token, code;
  };
  const std::vector<Case> cases = {
      {"wrong token", agentId_, "forged", "UNAUTHORIZED"},
      {"unknown agent", "agt_none", agentToken_, "UNAUTHORIZED"},
      {"empty token", agentId_, "", "UNAUTHORIZED"},
  };
  for (const auto& c : cases) {
    // The relay ends the stream after a refusal, so every case needs a connection of its own.
    FakeAgent agent(relay_.GrpcPort());
    auto reply = agent.Hello(c.id, c.token);
    ASSERT_TRUE(reply.has_error()) << c.name;
    EXPECT_EQ(reply.error().code(), c.code) << c.name;
    EXPECT_FALSE(reply.error().message().empty()) << c.name;
    pb::RelayServerMessage more;
    EXPECT_FALSE(agent.Read(&more)) << c.name << ": the stream ends after a refusal";
  }

  FakeAgent agent(relay_.GrpcPort());
  pb::RelayClientMessage hb;
  // A heartbeat as the very first message, even with a valid agent id, is answered with an error
  // instead of an ack.
  hb.mutable_heartbeat()->set_agent_id(agentId_);
  agent.Send(hb);
  pb::RelayServerMessage reply;
  ASSERT_TRUE(agent.Read(&reply));
  EXPECT_EQ(reply.error().code(), "HELLO_REQUIRED");
}

TEST_F(RelayTest, AcceptedAgentGetsAckAndHeartbeatAcks) {
  {
    FakeAgent agent(relay_.GrpcPort());
    auto ack = agent.Hello(agentId_, agentToken_);
    ASSERT_TRUE(ack.has_hello_ack());
    EXPECT_EQ(ack.hello_ack().heartbeat_interval_ms(), 1234);
    // Read without waiting, so the relay must have reported the agent as online before it sent the
    // ack. The heartbeat time below is held to the same order.
    EXPECT_EQ(relayStatus()["relayStatus"], "online");

    pb::RelayClientMessage hb;
    hb.mutable_heartbeat()->set_agent_id(agentId_);
    agent.Send(hb);
    pb::RelayServerMessage reply;
    ASSERT_TRUE(agent.Read(&reply));
    EXPECT_TRUE(reply.has_heartbeat_ack());
    EXPECT_TRUE(relayStatus()["lastHeartbeatAt"].is_string());
  }
  // The agent's destructor at the end of the block cancelled the stream. The relay notices that on
  // its own time, so this change has to be polled for, unlike the one to online.
  EXPECT_TRUE(WaitUntil([&] { return relayStatus()["relayStatus"] == "offline"; }));

  FakeAgent again(relay_.GrpcPort());
  ASSERT_TRUE(again.Hello(agentId_, agentToken_).has_hello_ack());
  // The first accepted hello does not count as a reconnect; the second one, after the agent was
  // offline, makes the count 1.
  EXPECT_EQ(relayStatus()["reconnectCount"], 1);
}

TEST_F(RelayTest, WholeAnswerTravelsThroughTheAgent) {
  publish();
  FakeAgent agent(relay_.GrpcPort());
  ASSERT_TRUE(agent.Hello(agentId_, agentToken_).has_hello_ack());
  pb::InferenceRequest seen;
  std::mutex mu;
  agent.Serve([&](const pb::InferenceRequest& req, FakeAgent& a) {
    {
      // The script runs on the agent's reader thread while the checks at the end run on the test's
      // thread, so both take mu to touch seen.
      std::lock_guard lk(mu);
      seen = req;
    }
    a.Whole(req.request_id(), "hello there");
  });

  auto models = Call(relay_.PublicPort(), "GET", "/v1/models");
  ASSERT_EQ(models.body["data"].size(), 1u);
  EXPECT_EQ(models.body["data"][0]["id"], "public-name");

  auto r = chat(false);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["object"], "chat.completion");
  EXPECT_EQ(r.body["model"], "public-name");
  EXPECT_EQ(r.body["choices"][0]["message"]["content"], "hello there");
  EXPECT_EQ(r.body["choices"][0]["finish_reason"], "stop");

  std::lock_guard lk(mu);
  // The relay translates the name in both directions: the client asked for "public-name", the
  // agent sees "local-id", and the answer checked above carries the public name again.
  EXPECT_EQ(seen.model(), "local-id");
  EXPECT_FALSE(seen.stream());
  ASSERT_EQ(seen.messages_size(), 2);
  EXPECT_EQ(seen.messages(1).role(), "user");
  // The list with one text part has been flattened to its text before it reaches the agent.
  EXPECT_EQ(seen.messages(1).content(), "hi");
}

TEST_F(RelayTest, StreamedAnswerBecomesChunkEvents) {
  publish();
  FakeAgent agent(relay_.GrpcPort());
  ASSERT_TRUE(agent.Hello(agentId_, agentToken_).has_hello_ack());
  agent.Serve([](const pb::InferenceRequest& req, FakeAgent& a) {
    // This runs on the reader thread. EXPECT records a failure and goes on; an ASSERT would leave
    // only the script, and the client would be left without its answer.
    EXPECT_TRUE(req.stream());
    for (const char* piece : {"one ", "two ", "three"}) a.Chunk(req.request_id(), piece);
    a.Complete(req.request_id(), "length");
  });

  auto r = chat(true);
  ASSERT_EQ(r.status, 200) << r.raw;
  auto events = SSEData(r.raw);
  // The number of events is left open, because the role, the text and the finish reason may share
  // events or have their own. The joined text is what counts.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back(), "[DONE]");
  std::string text, finish;
  // The last event, [DONE], is not JSON and must not be parsed. With six events the loop reads
  // indexes 0 to 4.
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    auto e = json::parse(events[i]);
    EXPECT_EQ(e["object"], "chat.completion.chunk");
    EXPECT_EQ(e["model"], "public-name");
    // An event that brings only the role or the finish reason has no content, so the default adds
    // an empty string where plain indexing would give a null.
    text += e["choices"][0]["delta"].value("content", "");
    if (e["choices"][0]["finish_reason"].is_string()) finish = e["choices"][0]["finish_reason"];
  }
  EXPECT_EQ(text, "one two three");
  EXPECT_EQ(finish, "length");
  EXPECT_EQ(json::parse(events[0])["choices"][0]["delta"]["role"], "assistant");
}

TEST_F(RelayTest, AgentErrorsBecomeOpenAIErrors) {
  publish();
  FakeAgent agent(relay_.GrpcPort());
  ASSERT_TRUE(agent.Hello(agentId_, agentToken_).has_hello_ack());
  agent.Serve([](const pb::InferenceRequest& req, FakeAgent& a) {
    // The error is the agent's first and only message here, so even a streaming request has sent
    // nothing to the client yet and can still be answered with status 502.
    if (req.stream()) a.Complete(req.request_id(), "", "MODEL_ROUTE_NOT_FOUND", "no route");
    else a.Whole(req.request_id(), "", "MODEL_ROUTE_NOT_FOUND", "no route");
  });
  for (bool stream : {false, true}) {
    auto r = chat(stream);
    EXPECT_EQ(r.status, 502) << "stream=" << stream;
    EXPECT_EQ(r.body["error"]["code"], "MODEL_ROUTE_NOT_FOUND") << r.raw;
    EXPECT_EQ(r.body["error"]["message"], "no route");
  }
}

TEST_F(RelayTest, MidStreamErrorEndsTheEventStream) {
  publish();
  FakeAgent agent(relay_.GrpcPort());
  ASSERT_TRUE(agent.Hello(agentId_, agentToken_).has_hello_ack());
  agent.Serve([](const pb::InferenceRequest& req, FakeAgent& a) {
    a.Chunk(req.request_id(), "partial");
    a.Complete(req.request_id(), "", "STREAM_FAILED", "local stream broke");
  });
  auto r = chat(true);
  // The first chunk has already committed the response to status 200, so a later failure can only
  // be told inside the event stream.
  ASSERT_EQ(r.status, 200);
  auto events = SSEData(r.raw);
  // Exactly two events: the partial text and the error. No [DONE] follows, so a client cannot
  // mistake the cut answer for a finished one.
  ASSERT_EQ(events.size(), 2u) << r.raw;
  EXPECT_EQ(json::parse(events[0])["choices"][0]["delta"]["content"], "partial");
  auto err = json::parse(events[1]);
  EXPECT_EQ(err["error"]["code"], "STREAM_FAILED");
  EXPECT_EQ(err["error"]["message"], "local stream broke");
}

TEST_F(RelayTest, RequestsWithoutAServingAgentAreRefused) {
  // Nothing is published yet, so the name itself is unknown and the answer is 404. After publish()
  // the same kind of request finds the model but no connected agent, which is 503.
  auto unknown = Post(relay_.PublicPort(), "/v1/chat/completions", {{"model", "nobody"}, {"messages", json::array()}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body["error"]["code"], "model_not_found");

  publish();
  auto offline = chat(false);
  EXPECT_EQ(offline.status, 503);
  EXPECT_EQ(offline.body["error"]["code"], "AGENT_OFFLINE");

  // An agent that vanishes while a request waits: the client hears of it at once.
  auto agent = std::make_unique<FakeAgent>(relay_.GrpcPort());
  ASSERT_TRUE(agent->Hello(agentId_, agentToken_).has_hello_ack());
  std::thread client([&] {
    auto r = chat(false);
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body["error"]["code"], "AGENT_DISCONNECTED");
  });
  pb::RelayServerMessage req;
  // Reading the request proves that it is already waiting on this agent. Dropping the agent
  // earlier could give AGENT_OFFLINE instead of AGENT_DISCONNECTED.
  ASSERT_TRUE(agent->Read(&req));
  EXPECT_TRUE(req.has_inference_request());
  // Runs the destructor, which cancels the stream. The client thread is blocked in chat() until
  // the relay reacts, so the join after this would hang if it did not.
  agent.reset();
  client.join();

  auto bad = Call(relay_.PublicPort(), "POST", "/v1/chat/completions", "not json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["error"]["type"], "invalid_request_error");
}

// The knob a browser test turns to watch an agent lose its relay and get it back.
TEST_F(RelayTest, CanBeToldToRefuseOrGoDownAndComeBack) {
  publish();
  auto mode = [&](const std::string& m) { return Post(relay_.PublicPort(), "/admin/relay", {{"mode", m}}); };
  auto agent = std::make_unique<FakeAgent>(relay_.GrpcPort());
  ASSERT_TRUE(agent->Hello(agentId_, agentToken_).has_hello_ack());
  EXPECT_EQ(Call(relay_.PublicPort(), "GET", "/admin/relay").body, json({{"mode", "serve"}, {"agents", 1}}));

  // Refusing cuts the connected agent off and turns every new hello away, with a code.
  auto refuse = mode("refuse");
  EXPECT_EQ(refuse.status, 200);
  EXPECT_EQ(refuse.body["mode"], "refuse");
  pb::RelayServerMessage m;
  // Reads off whatever is still in flight until the relay closes the stream. The loop ends only
  // because refusing also cuts agents that were already connected.
  while (agent->Read(&m)) {
  }
  EXPECT_TRUE(WaitUntil([&] { return relayStatus()["relayStatus"] == "offline"; }));
  EXPECT_EQ(FakeAgent(relay_.GrpcPort()).Hello(agentId_, agentToken_).error().code(), "SERVICE_UNAVAILABLE");
  EXPECT_EQ(chat(false).body["error"]["code"], "AGENT_OFFLINE");
  // A hello that was turned away must not have marked the agent as online, although its
  // credentials are valid.
  EXPECT_EQ(relayStatus()["relayStatus"], "offline");

  // Down: nothing listens on the gRPC port, while the public side still answers.
  const int port = relay_.GrpcPort();
  EXPECT_EQ(mode("down").status, 200);
  {
    // Hello() cannot be used here, since it expects an answer to arrive. With nobody listening,
    // the write's result is ignored and the failing read is the evidence.
    FakeAgent refused(port);
    pb::RelayClientMessage hello;
    hello.mutable_hello()->set_agent_id(agentId_);
    refused.Send(hello);
    EXPECT_FALSE(refused.Read(&m));
  }
  EXPECT_EQ(Call(relay_.PublicPort(), "GET", "/admin/relay").body["mode"], "down");

  // Back to serving, on the same port.
  EXPECT_EQ(mode("serve").status, 200);
  // The options ask for port 0, which would yield a new port at each start. The relay must keep
  // the first one so that agents can find it again at the address they know.
  EXPECT_EQ(relay_.GrpcPort(), port);
  agent = std::make_unique<FakeAgent>(port);
  ASSERT_TRUE(agent->Hello(agentId_, agentToken_).has_hello_ack());
  EXPECT_EQ(relayStatus()["relayStatus"], "online");

  // An unknown mode, a mode of the wrong type, a body that is not an object and one that is not
  // JSON. The check after the loop shows that none of them changed the mode.
  for (const char* bad : {R"({"mode":"sleep"})", R"({"mode":1})", "[]", "nope"})
    EXPECT_EQ(Call(relay_.PublicPort(), "POST", "/admin/relay", bad).status, 400) << bad;
  EXPECT_EQ(Call(relay_.PublicPort(), "GET", "/admin/relay").body["mode"], "serve");
}

TEST_F(RelayTest, RelayAloneAsksTheControlPlaneOverHttp) {
  publish();
  // The fixture's relay asks cp_ directly; this one gets a directory that reaches the same control
  // plane by URL. Agents and models registered there are therefore valid for both relays.
  HttpRelayDirectory remote(cp_.URL());
  Relay alone(RelayOptions{.grpcListen = {"127.0.0.1", 0}, .publicListen = {"127.0.0.1", 0}}, remote);
  ASSERT_TRUE(alone.Start());

  EXPECT_EQ(FakeAgent(alone.GrpcPort()).Hello(agentId_, "forged").error().code(), "UNAUTHORIZED");
  FakeAgent agent(alone.GrpcPort());
  ASSERT_TRUE(agent.Hello(agentId_, agentToken_).has_hello_ack());
  EXPECT_EQ(relayStatus()["relayStatus"], "online");
  auto models = Call(alone.PublicPort(), "GET", "/v1/models");
  ASSERT_EQ(models.body["data"].size(), 1u);
  EXPECT_EQ(models.body["data"][0]["id"], "public-name");

  // Without a control plane nobody can be let in.
  HttpRelayDirectory nowhere("http://127.0.0.1:1");
  Relay orphan(RelayOptions{.grpcListen = {"127.0.0.1", 0}, .publicListen = {"127.0.0.1", 0}}, nowhere);
  ASSERT_TRUE(orphan.Start());
  // The credentials are good but could not be checked, so the agent is told SERVICE_UNAVAILABLE
  // and not UNAUTHORIZED, which would say that they are wrong. The model list likewise fails with
  // 503 instead of looking empty.
  EXPECT_EQ(FakeAgent(orphan.GrpcPort()).Hello(agentId_, agentToken_).error().code(), "SERVICE_UNAVAILABLE");
  EXPECT_EQ(Call(orphan.PublicPort(), "GET", "/v1/models").status, 503);
}

}  // namespace
}  // namespace veldrin::devstack
