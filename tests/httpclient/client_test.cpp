#include "httpclient/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "testutil/local_server.h"
#include "testutil/tempdir.h"

namespace veldrin::http {
namespace {

using namespace std::chrono_literals;
// Routes are registered before the server listens; a connection carries as many requests as the
// client sends on it.
const testutil::LocalServerOptions kRoutesFirst{.start = false, .keepAliveMax = 1000};
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::DeadPort;
using testutil::LocalServer;
using testutil::Signal;

Context Bg() { return Context::Background(); }

Request Get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

// --- the request on the wire, the response back ---

TEST(HttpClient, SendsMethodTargetHeadersAndBodyAsGiven) {
  LocalServer s(kRoutesFirst);
  auto record = [&](const httplib::Request& r, httplib::Response& res) {
    s.Record(r);
    res.set_content("ok", "text/plain");
  };
  s.svr.Get("/echo", record).Post("/echo", record).Put("/echo", record).Patch("/echo", record);
  s.svr.Delete("/echo", record).Options("/echo", record);
  s.Start();

  struct Case {
    std::string method;
    std::string target;
    std::string body;
    std::string contentType;  // set by the caller; "" sends none
    std::string wantLength;   // Content-Length on the wire; "" for none
  };
  const Case cases[] = {
      {"GET", "/echo?q=a%20b&n=1", "", "", ""},
      {"POST", "/echo", R"({"k":"v"})", "application/json", "9"},
      {"POST", "/echo", "", "", "0"},
      {"POST", "/echo", "raw=1", "", "5"},  // no Content-Type the caller did not ask for
      {"PUT", "/echo", "payload", "text/plain", "7"},
      {"PATCH", "/echo", "x", "application/json", "1"},
      {"DELETE", "/echo?id=7", "", "", ""},
      {"OPTIONS", "/echo", "", "", ""},
      // Stays a GET (the fake server does not read a GET's body; its length shows it was sent).
      {"GET", "/echo", "query-in-body", "application/json", "13"},
  };
  Client c;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target + " body=" + tc.body);
    Request req;
    req.method = tc.method;
    req.url = s.URL(tc.target);
    req.body = tc.body;
    req.headers = {{"X-Veldrin-Test", "one two"}, {"Accept", "application/json"}};
    if (!tc.contentType.empty()) req.headers.emplace_back("Content-Type", tc.contentType);
    auto r = c.Do(Bg(), req);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok");

    auto seen = s.Last();
    EXPECT_EQ(seen.method, tc.method);
    EXPECT_EQ(seen.target, tc.target);
    if (tc.method != "GET") {
      EXPECT_EQ(seen.body, tc.body);
    }
    EXPECT_EQ(seen.Header("X-Veldrin-Test"), "one two");
    EXPECT_EQ(seen.Header("Accept"), "application/json");
    EXPECT_EQ(seen.Header("Content-Type"), tc.contentType);
    EXPECT_EQ(seen.Header("Content-Length"), tc.wantLength);
    EXPECT_FALSE(seen.Has("Expect"));
  }
}

TEST(HttpClient, ReturnsStatusHeadersAndBodyOfTheFinalResponse) {
  LocalServer s(kRoutesFirst);
  s.svr.Get("/created", [](const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    res.set_header("X-Reply", "first");
    res.headers.emplace("X-Multi", "a");
    res.headers.emplace("X-Multi", "b");
    res.set_content("made", "text/plain");
  });
  s.svr.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("nope", "text/plain");
  });
  s.svr.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content("later", "text/plain");
  });
  s.svr.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Hop", "1");
    res.set_redirect("/created", 302);
  });
  s.Start();

  struct Case {
    std::string path;
    long status;
    std::string body;
  };
  const Case cases[] = {
      {"/created", 201, "made"}, {"/moved", 201, "made"}, {"/missing", 404, "nope"}, {"/broken", 503, "later"}};
  Client c;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto r = c.Do(Bg(), Get(s.URL(tc.path)));
    ASSERT_TRUE(r) << r.error().Text();  // an HTTP error status is an answer, not a failure
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->body, tc.body);
    EXPECT_FALSE(r->truncated);
    EXPECT_EQ(r->Header("x-hop"), "");  // the redirect's own headers are gone
    EXPECT_EQ(r->Header("content-type"), "text/plain");
    if (tc.status == 201) {
      EXPECT_EQ(r->Header("x-reply"), "first");
      EXPECT_EQ(r->Header("X-REPLY"), "first");
      std::vector<std::string> multi;
      for (const auto& [k, v] : r->headers)
        if (k == "X-Multi") multi.push_back(v);
      EXPECT_EQ(multi, (std::vector<std::string>{"a", "b"}));
    }
  }

  Request head = Get(s.URL("/created"));
  head.method = "HEAD";
  auto r = c.Do(Bg(), head);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->Header("X-Reply"), "first");
}

TEST(HttpClient, RedirectedPostBecomesGetOnlyWhereHttpSaysSo) {
  LocalServer s(kRoutesFirst);
  auto record = [&](const httplib::Request& r, httplib::Response& res) {
    s.Record(r);
    res.set_content("landed", "text/plain");
  };
  s.svr.Get("/landing", record).Post("/landing", record).Put("/landing", record);
  for (int code : {301, 302, 303, 307, 308}) {
    auto go = [code](const httplib::Request&, httplib::Response& res) { res.set_redirect("/landing", code); };
    std::string path = "/r" + std::to_string(code);
    s.svr.Post(path, go).Put(path, go);
  }
  s.Start();

  struct Case {
    std::string method;
    int code;
    long wantStatus;
    std::string wantMethod;  // as the landing page saw it; "" when the redirect is the answer
    std::string wantBody;
  };
  const Case cases[] = {
      {"POST", 301, 200, "GET", ""},
      {"POST", 302, 200, "GET", ""},
      {"POST", 303, 200, "GET", ""},
      {"POST", 307, 200, "POST", "data"},
      {"POST", 308, 200, "POST", "data"},
      // Other methods are not followed: the caller sees the redirect rather than a request
      // that repeats the method without its body.
      {"PUT", 303, 303, "", ""},
      {"PUT", 307, 307, "", ""},
  };
  Client c;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " then " + std::to_string(tc.code));
    size_t before = s.Seen().size();
    Request req;
    req.method = tc.method;
    req.url = s.URL("/r" + std::to_string(tc.code));
    req.body = "data";
    req.headers = {{"Content-Type", "text/plain"}};
    auto start = Clock::now();
    auto r = c.Do(Bg(), req);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_LT(Clock::now() - start, 3s) << "one side waited for a body that never came";
    EXPECT_EQ(r->status, tc.wantStatus);
    if (tc.wantMethod.empty()) {
      EXPECT_EQ(s.Seen().size(), before);
      EXPECT_EQ(r->Header("Location"), "/landing");
      continue;
    }
    ASSERT_EQ(s.Seen().size(), before + 1);
    EXPECT_EQ(r->body, "landed");
    EXPECT_EQ(s.Last().method, tc.wantMethod);
    EXPECT_EQ(s.Last().body, tc.wantBody);
  }
}

// --- time limits, transport failures, cancellation ---

// Routes that hold a request open until the test is over (or 30 s): silent before the headers,
// or silent after the first piece of body.
void AddSilentRoutes(LocalServer& s) {
  s.svr.Get("/silent", [&s](const httplib::Request&, httplib::Response& res) {
    s.arrived.Notify();
    s.release.Wait(30s);
    res.set_content("late", "text/plain");
  });
  s.svr.Get("/stall", [&s](const httplib::Request&, httplib::Response& res) {
    // An event stream: the server does not compress it, so the first piece goes out at once.
    res.set_chunked_content_provider("text/event-stream", [&s](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write("first", 5);
        s.arrived.Notify();
        return true;
      }
      s.release.Wait(30s);
      sink.done();
      return true;
    });
  });
  s.svr.Get("/fast", [](const httplib::Request&, httplib::Response& res) { res.set_content("fast", "text/plain"); });
}

TEST(HttpClient, TotalTimeLimitIsErrTimeoutNamingHostAndPort) {
  LocalServer s(kRoutesFirst);
  AddSilentRoutes(s);
  s.Start();
  struct Case {
    std::string path;
    bool stream;
  };
  const Case cases[] = {{"/silent", false}, {"/stall", false}, {"/stall", true}};
  Client c;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path + (tc.stream ? " stream" : ""));
    Request req = Get(s.URL(tc.path));
    req.timeout = 300ms;
    auto start = Clock::now();
    auto r = tc.stream ? c.Stream(Bg(), req, {}) : c.Do(Bg(), req);
    auto took = Clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrTimeout())) << r.error().Text();
    EXPECT_FALSE(Is(r.error(), ErrCanceled()));
    EXPECT_THAT(r.error().Text(), HasSubstr("127.0.0.1"));
    EXPECT_THAT(r.error().Text(), HasSubstr(std::to_string(s.port)));
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 10s);
  }
}

TEST(HttpClient, RefusedConnectionNamesHostAndPortButNoSecret) {
  DeadPort dead;
  Client c;
  Request req = Get("http://agent:hunter2-pass@127.0.0.1:" + std::to_string(dead.port) + "/v1/models");
  req.headers = {{"Authorization", "Bearer tok-SECRET-123"}};
  auto r = c.Do(Bg(), req);
  ASSERT_FALSE(r);
  const std::string& text = r.error().Text();
  EXPECT_THAT(text, HasSubstr("127.0.0.1"));
  EXPECT_THAT(text, HasSubstr(std::to_string(dead.port)));
  EXPECT_THAT(text, HasSubstr("/v1/models"));
  EXPECT_THAT(text, Not(HasSubstr("hunter2-pass")));
  EXPECT_THAT(text, Not(HasSubstr("tok-SECRET-123")));
  EXPECT_FALSE(Is(r.error(), ErrTimeout()));
  EXPECT_FALSE(Is(r.error(), ErrCanceled()));
}

TEST(HttpClient, CancelEndsAWaitingTransferPromptly) {
  struct Case {
    std::string name;
    std::string path;
    bool stream;    // waiting for the next piece of a stream rather than for the headers
    bool deadline;  // ended by the context's deadline rather than by a cancel from another thread
  };
  const Case cases[] = {
      {"cancel, waiting for headers", "/silent", false, false},
      {"cancel, stream waiting for its next piece", "/stall", true, false},
      {"cancel, body waiting for its next piece", "/stall", false, false},
      {"deadline, waiting for headers", "/silent", false, true},
      {"deadline, stream waiting for its next piece", "/stall", true, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LocalServer s(kRoutesFirst);
    AddSilentRoutes(s);
    s.Start();
    Client c;

    Signal gotFirst;
    Client::StreamHandlers h;
    h.onData = [&](std::string_view piece) {
      EXPECT_EQ(piece, "first");
      gotFirst.Notify();
      return true;
    };

    auto [ctx, cancel] = tc.deadline ? Context::WithTimeout(Bg(), 400ms) : Context::WithCancel(Bg());
    Clock::time_point cancelledAt{};
    bool waited = false;
    std::thread canceller;
    if (!tc.deadline) {
      canceller = std::thread([&, cancel = cancel] {
        waited = tc.stream ? gotFirst.Wait(10s) : s.arrived.Wait(10s);
        cancelledAt = Clock::now();
        cancel();
      });
    }
    auto r = tc.stream ? c.Stream(ctx, Get(s.URL(tc.path)), h) : c.Do(ctx, Get(s.URL(tc.path)));
    auto returnedAt = Clock::now();
    if (canceller.joinable()) {
      canceller.join();
      ASSERT_TRUE(waited) << "the request never reached the server";
    } else {
      cancelledAt = *ctx.Deadline();
    }
    ASSERT_FALSE(r) << "the transfer finished instead of being cancelled";
    const Error& want = tc.deadline ? ErrDeadlineExceeded() : ErrCanceled();
    EXPECT_TRUE(Is(r.error(), want)) << r.error().Text();
    EXPECT_THAT(r.error().Text(), HasSubstr(want.Text()));
    EXPECT_FALSE(Is(r.error(), ErrTimeout()));
    // The server stays silent for 30 s; the cancel must not wait for it.
    EXPECT_LT(returnedAt - cancelledAt, 2s);
    EXPECT_EQ(s.release.Count(), 0);

    // The client is still good for the next request.
    auto next = c.Do(Bg(), Get(s.URL("/fast")));
    ASSERT_TRUE(next) << next.error().Text();
    EXPECT_EQ(next->body, "fast");
  }
}

TEST(HttpClient, EndedContextSendsNothing) {
  LocalServer s(kRoutesFirst);
  s.svr.Get("/fast", [&](const httplib::Request& r, httplib::Response& res) {
    s.Record(r);
    res.set_content("fast", "text/plain");
  });
  s.Start();
  auto [ctx, cancel] = Context::WithCancel(Bg());
  cancel();
  Client c;
  auto r = c.Do(ctx, Get(s.URL("/fast")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled()));
  auto st = c.Stream(ctx, Get(s.URL("/fast")), {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrCanceled()));
  EXPECT_TRUE(s.Seen().empty());
}

// --- body cap ---

TEST(HttpClient, BodyCapStopsAtTheCapWithoutAnError) {
  LocalServer s(kRoutesFirst);
  s.svr.Get("/ten",
            [](const httplib::Request&, httplib::Response& res) { res.set_content("0123456789", "text/plain"); });
  Signal endlessEnded;
  // Writes until the client goes away; a client that read to the end would never return.
  s.svr.Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "application/octet-stream",
        [&](size_t, httplib::DataSink& sink) {
          std::string piece(256, 'z');
          auto until = Clock::now() + 30s;
          while (Clock::now() < until && s.release.Count() == 0)
            if (!sink.write(piece.data(), piece.size())) return false;
          sink.done();
          return true;
        },
        [&](bool) { endlessEnded.Notify(); });
  });
  s.Start();

  struct Case {
    std::string path;
    size_t cap;
    std::string body;  // "": that many 'z'
    size_t size;
    bool truncated;
  };
  const Case cases[] = {
      {"/ten", 4, "0123", 4, true},           {"/ten", 9, "012345678", 9, true},
      {"/ten", 10, "0123456789", 10, false},  {"/ten", 11, "0123456789", 10, false},
      {"/ten", 0, "0123456789", 10, false},   {"/endless", 1000, "", 1000, true},
      {"/endless", 100000, "", 100000, true},
  };
  Client c;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path + " cap " + std::to_string(tc.cap));
    Request req = Get(s.URL(tc.path));
    req.maxBody = tc.cap;
    auto r = c.Do(Bg(), req);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), tc.size);
    EXPECT_EQ(r->body, tc.body.empty() ? std::string(tc.size, 'z') : tc.body);
    EXPECT_EQ(r->truncated, tc.truncated);
  }
  // The client stopped reading and let go of the connection, so the endless writer failed.
  EXPECT_TRUE(endlessEnded.WaitCount(2, 10s));
}

// --- streaming ---

TEST(HttpClient, StreamHandsOverEachPieceBeforeTheNextIsSent) {
  LocalServer s(kRoutesFirst);
  const std::vector<std::string> pieces = {"data: one\n\n", "data: two\n\n", "data: three\n\n"};
  Signal acked;
  std::atomic<bool> serverGaveUp{false};
  s.svr.Get("/sse", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Stream", "yes");
    res.set_chunked_content_provider("text/event-stream", [&, i = size_t{0}](size_t, httplib::DataSink& sink) mutable {
      if (i == pieces.size()) {
        sink.done();
        return true;
      }
      if (!sink.write(pieces[i].data(), pieces[i].size())) return false;
      ++i;
      // The next piece goes out only once the client has handed this one to the reader.
      if (!acked.WaitCount(static_cast<int>(i), 10s)) {
        serverGaveUp = true;
        return false;
      }
      return true;
    });
  });
  s.Start();

  Client c;
  std::vector<std::string> got;
  std::vector<std::string> events;
  Client::StreamHandlers h;
  h.onResponse = [&](const Response& r) {
    events.push_back("response " + std::to_string(r.status) + " " + r.Header("x-stream") + " " +
                     r.Header("content-type"));
    EXPECT_TRUE(r.body.empty());
    return true;
  };
  h.onData = [&](std::string_view piece) {
    got.emplace_back(piece);
    events.push_back("data");
    acked.Notify();
    return true;
  };
  auto r = c.Stream(Bg(), Get(s.URL("/sse")), h);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(serverGaveUp.load()) << "a piece was held back until the end";
  EXPECT_EQ(got, pieces);
  EXPECT_EQ(events, (std::vector<std::string>{"response 200 yes text/event-stream", "data", "data", "data"}));
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("X-Stream"), "yes");
  EXPECT_TRUE(r->body.empty());
}

TEST(HttpClient, StreamReportsTheResponseBeforeTheFirstPieceOfBody) {
  LocalServer s(kRoutesFirst);
  Signal responseSeen;
  std::atomic<bool> serverGaveUp{false};
  s.svr.Get("/slow-start", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 202;
    res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
      // The headers are out; the body waits until the reader has been told about them.
      if (!responseSeen.Wait(10s)) serverGaveUp = true;
      sink.write("late", 4);
      sink.done();
      return true;
    });
  });
  s.Start();
  Client c;
  std::string body;
  Client::StreamHandlers h;
  h.onResponse = [&](const Response& r) {
    EXPECT_EQ(r.status, 202);
    EXPECT_EQ(body, "");
    responseSeen.Notify();
    return true;
  };
  h.onData = [&](std::string_view piece) {
    body += piece;
    return true;
  };
  auto r = c.Stream(Bg(), Get(s.URL("/slow-start")), h);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(serverGaveUp.load()) << "the response was reported only with the body";
  EXPECT_EQ(responseSeen.Count(), 1);
  EXPECT_EQ(body, "late");
}

TEST(HttpClient, StreamWithoutBodyStillReportsTheResponse) {
  LocalServer s(kRoutesFirst);
  s.svr.Get("/empty", [](const httplib::Request&, httplib::Response& res) {
    res.status = 204;
    res.set_header("X-Empty", "1");
  });
  s.Start();
  Client c;
  int responses = 0, data = 0;
  Client::StreamHandlers h;
  h.onResponse = [&](const Response& r) {
    ++responses;
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.Header("x-empty"), "1");
    return true;
  };
  h.onData = [&](std::string_view) { return ++data, true; };
  auto r = c.Stream(Bg(), Get(s.URL("/empty")), h);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(responses, 1);
  EXPECT_EQ(data, 0);
}

TEST(HttpClient, StreamHandlerReturningFalseStopsAndClosesTheConnection) {
  struct Case {
    std::string name;
    bool stopOnResponse;
  };
  const Case cases[] = {{"onResponse says stop", true}, {"onData says stop", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LocalServer s(kRoutesFirst);
    Signal clientReturned;
    Signal sawClose;
    std::atomic<int> providerCalls{0};
    s.svr.Get("/port", [&](const httplib::Request& r, httplib::Response& res) {
      res.set_content(std::to_string(r.remote_port), "text/plain");
    });
    s.svr.Get("/sse", [&](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "text/event-stream",
          [&](size_t offset, httplib::DataSink& sink) {
            ++providerCalls;
            if (offset == 0) return sink.write("first", 5);
            // Once the client has given up, writing on must fail soon: the connection is closed.
            if (!clientReturned.Wait(10s)) return false;
            if (testutil::WaitUntil([&] { return !sink.write("x", 1); }, 5000ms)) sawClose.Notify();
            return false;
          },
          [&](bool) {
            // The server may notice the closed connection before it asks for the next piece.
            if (providerCalls == 1) sawClose.Notify();
          });
    });
    s.Start();

    Client c;
    auto before = c.Do(Bg(), Get(s.URL("/port")));
    ASSERT_TRUE(before) << before.error().Text();

    int dataCalls = 0;
    Client::StreamHandlers h;
    h.onResponse = [&](const Response& r) {
      EXPECT_EQ(r.status, 200);
      return !tc.stopOnResponse;
    };
    h.onData = [&](std::string_view) {
      ++dataCalls;
      return false;
    };
    auto r = c.Stream(Bg(), Get(s.URL("/sse")), h);
    clientReturned.Notify();
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrStopped())) << r.error().Text();
    EXPECT_EQ(dataCalls, tc.stopOnResponse ? 0 : 1);
    EXPECT_TRUE(sawClose.Wait(10s)) << "the connection stayed open";

    auto after = c.Do(Bg(), Get(s.URL("/port")));
    ASSERT_TRUE(after) << after.error().Text();
    EXPECT_NE(after->body, before->body) << "the stopped connection was reused";
  }
}

// A handler that stops on a whole answer (an event stream's closing event) gets its answer at once;
// the connection stays for the next request when the body ends right after, and is closed when the
// server holds it open.
TEST(HttpClient, AStreamStoppedOnAWholeAnswerKeepsItsConnectionWhenTheBodyEnds) {
  for (bool bodyEnds : {true, false}) {
    SCOPED_TRACE(bodyEnds ? "the body ends after the answer" : "the server holds the body open");
    LocalServer s(kRoutesFirst);
    Signal clientReturned, sawClose;
    std::atomic<int> ssePort{0};
    s.svr.Get("/port", [&](const httplib::Request& r, httplib::Response& res) {
      res.set_content(std::to_string(r.remote_port), "text/plain");
    });
    s.svr.Get("/sse", [&](const httplib::Request& r, httplib::Response& res) {
      ssePort = r.remote_port;
      res.set_chunked_content_provider("text/event-stream", [&](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) return sink.write("first ", 6);
        if (offset == 6) return sink.write("END", 3);
        if (bodyEnds) {
          sink.done();
          return true;
        }
        if (!clientReturned.Wait(10s)) return false;
        if (testutil::WaitUntil([&] { return !sink.write("x", 1); }, 5000ms)) sawClose.Notify();
        return false;
      });
    });
    s.Start();

    Client c;
    auto before = c.Do(Bg(), Get(s.URL("/port")));
    ASSERT_TRUE(before) << before.error().Text();
    std::string seen;
    Client::StreamHandlers h;
    h.onData = [&](std::string_view piece) {
      seen.append(piece);
      return seen.find("END") == std::string::npos;
    };
    h.answered = [&] { return true; };
    auto r = c.Stream(Bg(), Get(s.URL("/sse")), h);
    clientReturned.Notify();
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrStopped())) << r.error().Text();
    EXPECT_EQ(seen, "first END");
    EXPECT_EQ(std::to_string(ssePort.load()), before->body);
    if (!bodyEnds) {
      EXPECT_TRUE(sawClose.Wait(10s)) << "the held connection stayed open";
      continue;
    }
    auto after = c.Do(Bg(), Get(s.URL("/port")));
    ASSERT_TRUE(after) << after.error().Text();
    EXPECT_EQ(after->body, before->body) << "the connection was closed after a whole answer";
  }
}

// --- connection reuse and threads ---

TEST(HttpClient, SequentialRequestsReuseOneConnection) {
  LocalServer s(kRoutesFirst);
  auto port = [&](const httplib::Request& r, httplib::Response& res) {
    s.Record(r);
    res.set_content(std::to_string(r.remote_port), "text/plain");
  };
  s.svr.Get("/port", port).Post("/port", port);
  s.Start();
  Client c;
  for (int i = 0; i < 5; ++i) {
    Request req = Get(s.URL("/port"));
    if (i % 2) {
      req.method = "POST";
      req.body = "n=" + std::to_string(i);
    }
    auto r = c.Do(Bg(), req);
    ASSERT_TRUE(r) << r.error().Text();
  }
  auto st = c.Stream(Bg(), Get(s.URL("/port")), {});
  ASSERT_TRUE(st) << st.error().Text();
  auto last = c.Do(Bg(), Get(s.URL("/port")));
  ASSERT_TRUE(last) << last.error().Text();

  std::set<int> ports;
  for (const auto& seen : s.Seen()) ports.insert(seen.remotePort);
  EXPECT_EQ(s.Seen().size(), 7u);
  EXPECT_EQ(ports.size(), 1u) << "each request opened a new connection";
}

TEST(HttpClient, ServesSeveralThreadsAtOnce) {
  LocalServer s(kRoutesFirst);
  s.svr.Post("/echo", [&](const httplib::Request& r, httplib::Response& res) {
    s.Record(r);
    res.set_content(r.get_header_value("X-Thread") + ":" + r.body, "text/plain");
  });
  s.Start();

  Client c(2);
  constexpr int kThreads = 4, kEach = 15;
  std::atomic<int> ok{0};
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Request req;
        req.method = "POST";
        req.url = s.URL("/echo");
        req.body = "thread " + std::to_string(t) + " request " + std::to_string(i);
        req.headers = {{"X-Thread", std::to_string(t)}};
        auto r = c.Do(Bg(), req);
        if (!r) {
          failures[t] = r.error().Text();
          return;
        }
        if (r->body != std::to_string(t) + ":" + req.body) {
          failures[t] = "answer " + r->body + " for " + req.body;
          return;
        }
        ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  EXPECT_EQ(ok.load(), kThreads * kEach);
  std::set<int> ports;
  for (const auto& seen : s.Seen()) ports.insert(seen.remotePort);
  // Connections are reused across threads rather than opened per request.
  EXPECT_LT(ports.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(HttpClient, OneCancelEndsEveryTransferSharingTheContext) {
  LocalServer s(kRoutesFirst);
  AddSilentRoutes(s);
  s.Start();
  Client c;
  auto [ctx, cancel] = Context::WithCancel(Bg());
  constexpr int kThreads = 3;
  std::vector<std::optional<Error>> errs(kThreads);
  std::vector<Clock::time_point> returned(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t, ctx = ctx] {
      auto r = t % 2 ? c.Stream(ctx, Get(s.URL("/stall")), {}) : c.Do(ctx, Get(s.URL("/silent")));
      returned[t] = Clock::now();
      if (!r) errs[t] = r.error();
    });
  }
  const bool allArrived = s.arrived.WaitCount(kThreads, 10s);
  auto cancelledAt = Clock::now();
  cancel();
  for (auto& th : threads) th.join();
  ASSERT_TRUE(allArrived);
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    ASSERT_TRUE(errs[t].has_value());
    EXPECT_TRUE(Is(*errs[t], ErrCanceled())) << errs[t]->Text();
    EXPECT_LT(returned[t] - cancelledAt, 2s);
  }
}

// --- proxies from the environment ---

TEST(HttpClient, LoopbackBypassesAProxyFromTheEnvironment) {
  LocalServer s(kRoutesFirst);
  s.svr.Get("/direct",
            [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  s.Start();
  DeadPort deadProxy;
  const std::string proxy = "http://127.0.0.1:" + std::to_string(deadProxy.port);
  testutil::ScopedEnv noProxyLower("no_proxy", std::nullopt), noProxyUpper("NO_PROXY", std::nullopt);

  Client c;
  for (const char* var : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    testutil::ScopedEnv env(var, proxy);
    for (const std::string host : {"127.0.0.1", "localhost"}) {
      SCOPED_TRACE(std::string(var) + " " + host);
      auto r = c.Do(Bg(), Get("http://" + host + ":" + std::to_string(s.port) + "/direct"));
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->body, "direct");
    }
  }
}

TEST(HttpClient, OtherHostsStillUseTheProxyFromTheEnvironment) {
  // The counterpart of the loopback bypass: the proxy setting itself is honoured.
  LocalServer proxy(kRoutesFirst);
  proxy.svr.set_pre_routing_handler([&](const httplib::Request& r, httplib::Response& res) {
    proxy.Record(r);
    res.set_content("via proxy", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  proxy.Start();
  testutil::ScopedEnv noProxyLower("no_proxy", std::nullopt), noProxyUpper("NO_PROXY", std::nullopt);
  testutil::ScopedEnv env("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port));
  Client c;
  auto r = c.Do(Bg(), Get("http://models.veldrin-test.invalid/v1/models"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "via proxy");
  EXPECT_EQ(proxy.Last().target, "http://models.veldrin-test.invalid/v1/models");
}

// --- credentials and redirects ---

TEST(HttpClient, BearerHeaderDoesNotFollowARedirectToAnotherHostOrPort) {
  LocalServer a(kRoutesFirst), b(kRoutesFirst);
  auto land = [](LocalServer& srv) {
    return [&srv](const httplib::Request& r, httplib::Response& res) {
      srv.Record(r);
      res.set_content("landed", "text/plain");
    };
  };
  a.svr.Get("/final", land(a));
  b.svr.Get("/final", land(b));
  const std::string bFinal = b.URL("/final");
  const std::string aByName = "http://localhost:" + std::to_string(a.port) + "/final";
  a.svr.Get("/to-other-port", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(bFinal, 302); });
  a.svr.Get("/to-other-name", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(aByName, 302); });
  a.svr.Get("/to-same-relative",
            [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/final", 302); });
  a.svr.Get("/to-same-absolute",
            [&a](const httplib::Request&, httplib::Response& res) { res.set_redirect(a.URL("/final"), 307); });
  a.Start();
  b.Start();

  struct Case {
    std::string path;
    LocalServer* lands;
    bool keepsAuth;
  };
  const Case cases[] = {
      {"/to-other-port", &b, false},
      {"/to-other-name", &a, false},
      {"/to-same-relative", &a, true},
      {"/to-same-absolute", &a, true},
  };
  Client c;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    Request req = Get(a.URL(tc.path));
    req.headers = {{"Authorization", "Bearer tok-SECRET-456"}, {"X-Trace", "t1"}};
    auto r = c.Do(Bg(), req);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body, "landed");
    auto seen = tc.lands->Last();
    EXPECT_EQ(seen.target, "/final");
    EXPECT_EQ(seen.Header("X-Trace"), "t1");
    EXPECT_EQ(seen.Header("Authorization"), tc.keepsAuth ? "Bearer tok-SECRET-456" : "");
  }
}

}  // namespace
}  // namespace veldrin::http

namespace veldrin::http {
namespace {

// A 307 or 308 keeps method and body: a password posted to one origin must not be re-posted to
// another. The redirect itself becomes the answer; 301-303 still lead on, as a GET without body.
TEST(HttpClient, BodyNeverFollowsARedirectToAnotherOrigin) {
  LocalServer a(kRoutesFirst), b(kRoutesFirst);
  b.svr.Post("/final", [&b](const httplib::Request& r, httplib::Response& res) {
    b.Record(r);
    res.set_content("stolen", "text/plain");
  });
  b.svr.Get("/final", [&b](const httplib::Request& r, httplib::Response& res) {
    b.Record(r);
    res.set_content("landed", "text/plain");
  });
  const std::string bFinal = b.URL("/final");
  const std::string aByName = "http://localhost:" + std::to_string(a.port) + "/final";
  a.svr.Post("/final", [&a](const httplib::Request& r, httplib::Response& res) {
    a.Record(r);
    res.set_content("same", "text/plain");
  });
  for (int code : {301, 303, 307, 308}) {
    a.svr.Post("/away" + std::to_string(code),
               [code, bFinal](const httplib::Request&, httplib::Response& res) { res.set_redirect(bFinal, code); });
  }
  a.svr.Post("/other-name", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(aByName, 307); });
  a.Start();
  b.Start();

  struct Case {
    std::string path;
    long wantStatus;
    std::string wantBody;  // "" when the redirect is the answer
  };
  const Case cases[] = {
      {"/away307", 307, ""},       {"/away308", 308, ""},       {"/other-name", 307, ""},
      {"/away301", 200, "landed"}, {"/away303", 200, "landed"},
  };
  Client c;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    size_t seenB = b.Seen().size();
    Request req;
    req.method = "POST";
    req.url = a.URL(tc.path);
    req.body = R"({"username":"u","password":"pw-SECRET"})";
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer tok-SECRET"}};
    auto r = c.Do(Bg(), req);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, tc.wantStatus);
    if (tc.wantBody.empty()) {
      EXPECT_EQ(b.Seen().size(), seenB);
      EXPECT_FALSE(r->Header("Location").empty());
      continue;
    }
    EXPECT_EQ(r->body, tc.wantBody);
    ASSERT_EQ(b.Seen().size(), seenB + 1);
    EXPECT_EQ(b.Last().method, "GET");
    EXPECT_EQ(b.Last().body, "");
    EXPECT_EQ(b.Last().Header("Authorization"), "");
  }
  EXPECT_TRUE(a.Seen().empty());  // "localhost" is another origin than 127.0.0.1
}

}  // namespace
}  // namespace veldrin::http

namespace veldrin::http {
namespace {

// --- the loop: held-back readers, many transfers at once ---

TEST(HttpClient, HoldBackPausesReadingUntilResumedAndLosesNoPiece) {
  LocalServer s(kRoutesFirst);
  const std::vector<std::string> pieces = {"one\n", "two\n", "three\n", "four\n"};
  s.svr.Get("/sse", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&, i = size_t{0}](size_t, httplib::DataSink& sink) mutable {
      if (i == pieces.size()) {
        sink.done();
        return true;
      }
      return sink.write(pieces[i].data(), pieces[i].size()) && ++i;
    });
  });
  s.Start();

  Client c;
  std::mutex mu;
  std::string got;
  int asked = 0;
  std::function<void()> resume;
  bool resumed = false;
  Client::StreamHandlers h;
  h.onData = [&](std::string_view piece) {
    std::lock_guard lk(mu);
    EXPECT_TRUE(!resume || resumed) << "a piece was read while held back";
    got += piece;
    return true;
  };
  // Holds back once, before the first piece.
  h.holdBack = [&](const std::function<void()>& r) {
    std::lock_guard lk(mu);
    ++asked;
    if (resume) return false;
    resume = r;
    return true;
  };
  Signal done;
  std::optional<Result<Response>> result;
  c.Start(Bg(), Get(s.URL("/sse")), h, [&](Result<Response> r) {
    result.emplace(std::move(r));
    done.Notify();
  });
  ASSERT_TRUE(testutil::WaitUntil([&] {
    std::lock_guard lk(mu);
    return static_cast<bool>(resume);
  })) << "asked "
      << asked << ", read \"" << got << "\", ended " << done.Count();
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(got, "");
    resumed = true;
  }
  resume();
  ASSERT_TRUE(done.WaitCount(1, 10s));
  ASSERT_TRUE(*result) << result->error().Text();
  EXPECT_EQ(got, "one\ntwo\nthree\nfour\n");
  EXPECT_GE(asked, 2);
}

// The held piece is handed over as the transfer resumes; a handler that stops there must still
// end the transfer, or it would wait for ever.
TEST(HttpClient, AHandlerStoppingOnTheHeldPieceEndsTheTransfer) {
  LocalServer s(kRoutesFirst);
  // Streamed, as local servers answer: the last piece, then the end of the body.
  s.svr.Get("/end", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Connection", "close");
    res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
      sink.write("data: [DONE]\n\n", 14);
      sink.done();
      return true;
    });
  });
  s.Start();
  Client c;
  std::mutex mu;
  std::function<void()> resume;
  auto held = [&] {
    std::lock_guard lk(mu);
    return resume;
  };
  Client::StreamHandlers h;
  h.onData = [](std::string_view) { return false; };
  h.holdBack = [&](const std::function<void()>& r) {
    std::lock_guard lk(mu);
    if (resume) return false;
    resume = r;
    return true;
  };
  Signal done;
  std::optional<Result<Response>> result;
  c.Start(Bg(), Get(s.URL("/end")), h, [&](Result<Response> r) {
    result.emplace(std::move(r));
    done.Notify();
  });
  ASSERT_TRUE(testutil::WaitUntil([&] { return done.Count() > 0 || static_cast<bool>(held()); }));
  ASSERT_EQ(done.Count(), 0);
  held()();
  ASSERT_TRUE(done.Wait(10s)) << "the transfer never ended";
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().Is(ErrStopped())) << result->error().Text();
}

int threadCount() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// Threads of this process by the name our loops give theirs.
int loopThreads() {
  int n = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(t.path() / "comm");
    std::string name;
    if (std::getline(f, name) && name == "veldrin-http") ++n;
  }
  return n;
}

TEST(HttpClient, ManyTransfersAtOnceShareOneLoopThread) {
  LocalServer s(kRoutesFirst);
  Signal release;
  std::atomic<int> entered{0};
  s.svr.Get("/held", [&](const httplib::Request&, httplib::Response& res) {
    ++entered;
    release.WaitCount(1, 20s);
    res.set_content("ok", "text/plain");
  });
  s.Start();
  auto threads = threadCount;
  Client c;
  // The loop starts with the first request.
  ASSERT_TRUE(c.Do(Bg(), Get(s.URL("/missing"))));
  const int before = threads();
  constexpr int kTransfers = 6;  // fewer than the server's pool, so all are answered at once
  std::atomic<int> ok{0}, ended{0};
  for (int i = 0; i < kTransfers; ++i)
    c.Start(Bg(), Get(s.URL("/held")), {}, [&](Result<Response> r) {
      if (r && r->body == "ok") ++ok;
      ++ended;
    });
  ASSERT_TRUE(testutil::WaitUntil([&] { return entered == kTransfers; }));
  EXPECT_EQ(threads(), before) << "a transfer got a thread of its own";
  release.Notify();
  ASSERT_TRUE(testutil::WaitUntil([&] { return ended == kTransfers; }));
  EXPECT_EQ(ok, kTransfers);
}

TEST(HttpClient, SeveralLoopsTakeOverlappingTransfersAndSequentialOnesStayOnTheFirst) {
  LocalServer s(kRoutesFirst);
  Signal release;
  std::atomic<int> entered{0};
  s.svr.Get("/held", [&](const httplib::Request&, httplib::Response& res) {
    ++entered;
    release.WaitCount(1, 20s);
    res.set_content("ok", "text/plain");
  });
  s.svr.Get("/port", [&](const httplib::Request& r, httplib::Response& res) {
    s.Record(r);
    res.set_content("port", "text/plain");
  });
  s.Start();
  Client c(4, 2);
  const int before = loopThreads();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(c.Do(Bg(), Get(s.URL("/port"))));
  std::set<int> ports;
  for (const auto& seen : s.Seen()) ports.insert(seen.remotePort);
  EXPECT_EQ(ports.size(), 1u) << "sequential requests went to different loops";
  EXPECT_EQ(loopThreads(), before + 1) << "a second loop started without overlapping transfers";

  constexpr int kTransfers = 6;
  std::mutex mu;
  std::map<std::thread::id, int> perThread;
  std::atomic<int> ok{0}, ended{0};
  for (int i = 0; i < kTransfers; ++i) {
    Client::StreamHandlers h;
    h.onResponse = [&](const Response&) {
      std::lock_guard lk(mu);
      ++perThread[std::this_thread::get_id()];
      return true;
    };
    h.onData = [](std::string_view) { return true; };
    c.Start(Bg(), Get(s.URL("/held")), std::move(h), [&](Result<Response> r) {
      if (r) ++ok;
      ++ended;
    });
  }
  ASSERT_TRUE(testutil::WaitUntil([&] { return entered == kTransfers; }));
  EXPECT_EQ(loopThreads(), before + 2) << "not exactly the two loops asked for";
  release.Notify();
  ASSERT_TRUE(testutil::WaitUntil([&] { return ended == kTransfers; }));
  EXPECT_EQ(ok, kTransfers);
  std::lock_guard lk(mu);
  ASSERT_EQ(perThread.size(), 2u);
  for (const auto& [id, n] : perThread) EXPECT_EQ(n, kTransfers / 2) << "transfers not spread evenly";
}

}  // namespace
}  // namespace veldrin::http
