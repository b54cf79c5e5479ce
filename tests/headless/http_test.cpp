// The request head reader, content negotiation, the printed address, and what the page's files
// are sent with.
#include "headless/http.h"

#include <gtest/gtest.h>

#include <thread>

#include "assets/assets.h"
#include "headless/raw_client.h"
#include "headless/server.h"

namespace veldrin::headless {
namespace {

using namespace std::chrono_literals;
using rawclient::BodyOf;
using rawclient::HeaderOf;
using rawclient::Raw;
using rawclient::StatusOf;

// The heads are passed without the closing blank line, so the last header has no CRLF after it,
// and a request line with no headers at all is still complete. The table checks only the verdict;
// the fields filled in are checked below on a single accepted head.
TEST(ParseHead, TakesWellFormedHeadsAndRefusesWhatCouldBeReadTwoWays) {
  struct Case {
    // A std::string rather than a char pointer, because one head holds a NUL: built from a plain
    // literal it would be cut there and pass as a harmless short header. That case therefore gives
    // its length explicitly.
    std::string head;
    bool ok;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1", true},
      {"POST /bridge/Greet?x=1 HTTP/1.0\r\nHost: a\r\nContent-Length: 3", true},
      {"GET / HTTP/1.1", true},
      {"GET / HTTP/1.1\r\nX-Empty:", true},
      {"GET / HTTP/1.1\r\nX-Tab: a\tb", true},
      {"GET  / HTTP/1.1", false},    // two spaces: which part is the target?
      {"GET /a b HTTP/1.1", false},  // a space inside the target
      {"GET / HTTP/1.1 extra", false},
      {"GET / HTTP/2.0", false},
      {"GET / HTTP/1.", false},
      {"GET / HTTP/1.11", false},
      {"GET http://evil/ HTTP/1.1", false},  // absolute form: only paths are served
      {"GET * HTTP/1.1", false},
      {"G(T / HTTP/1.1", false},
      {" / HTTP/1.1", false},
      {"GET / HTTP/1.1\r\nHost : a", false},  // space before the colon
      {"GET / HTTP/1.1\r\n Host: a", false},  // folded line
      {"GET / HTTP/1.1\r\n: a", false},
      {"GET / HTTP/1.1\r\nNo colon", false},
      {"GET / HTTP/1.1\r\nHost: a\nX: b", false},  // a lone LF
      {"GET / HTTP/1.1\r\nHost: a\rX: b", false},  // a lone CR
      {std::string("GET / HTTP/1.1\r\nHost: a\0b", 26), false},
      {"GET / HTTP/1.1\r\nHost: a\x7f", false},
      {"GET /\x01 HTTP/1.1", false},
  };
  for (const auto& c : cases) {
    Request r;
    // PrintToString escapes control characters, so a failure shows which CR, LF or NUL the head
    // held instead of sending it raw to the terminal.
    EXPECT_EQ(ParseHead(c.head, r), c.ok) << ::testing::PrintToString(c.head);
  }

  // Repeated Host and Content-Length headers do not make the parse fail. They are only flagged,
  // and refusing them is left to the caller, so code that uses a parsed Request must look at both
  // flags.
  Request r;
  ASSERT_TRUE(
      ParseHead("POST /bridge/Greet?x#y HTTP/1.1\r\nHOST:  127.0.0.1:80 \r\nhost: b\r\nContent-Length: 1\r\n"
                "content-length: 2",
                r));
  EXPECT_EQ(r.method, "POST");
  // The target keeps everything between the two spaces, while the path ends at the "?". Routing
  // goes by the path, so a query string cannot make a request miss its route.
  EXPECT_EQ(r.target, "/bridge/Greet?x#y");
  EXPECT_EQ(r.path, "/bridge/Greet");
  // The names were sent as "HOST" and "host": both count as one header, so a repeat cannot hide
  // behind a change of case.
  EXPECT_TRUE(r.duplicateHost);
  EXPECT_TRUE(r.duplicateLength);
  EXPECT_TRUE(r.Has("host"));
}

// An entry that names gzip decides by its own weight, and "*" counts only when there is no such
// entry. A weight of zero, above 1 or not a number means no gzip, so a doubtful header gets the
// plain file, which any client can read.
TEST(AcceptsGzip, ReadsCodingsAndTheirWeights) {
  struct Case {
    const char* value;
    bool gzip;
  } cases[] = {
      {"gzip, deflate, br, zstd", true},  // what Chromium sends
      {"GZIP", true},
      {"x-gzip", true},
      {"deflate;q=1, gzip;q=0.5", true},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"gzip;q=0.001", true},
      {"*", true},
      {"*;q=0", false},
      {"gzip;q=0, *", false},  // named wins over the wildcard
      {"*;q=0, gzip", true},
      {"identity", false},
      {"", false},
      {"gzipped", false},
      {"gzip;q=2", false},  // weights stop at 1
      {"gzip;q=abc", false},
      {"br,gzip", true},
      // Several parameters: each is read once, the weight wherever it stands.
      {"gzip;level=1;q=0.2", true},
      {"deflate;a;b;q=0.5, gzip;x=1;q=0", false},
      {"gzip;;;", true},
  };
  for (const auto& c : cases) EXPECT_EQ(AcceptsGzip(c.value), c.gzip) << c.value;
}

// Undoes percent-encoding only and leaves "+" as it is, unlike a form decoder. Works byte by byte,
// so UTF-8 comes back whole. An escape cut short at the end is copied as it stands; one with no
// hex digit after the "%" makes std::stoi throw.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must exist: in "%3D" the "%" is at 0 and 0 + 2 < 3 holds, while "%3" fails the
    // test and is copied.
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      // Skips the two digits; the loop's own increment then steps past the "%".
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A token from `openssl rand -base64 32` has "+", "/" and "=": a page reading the fragment as a
// form would turn "+" into a space. Encoded, it comes back as it was, whichever way it is read.
TEST(PageURL, TheTokenIsPercentEncodedWhereItNeedsIt) {
  struct Case {
    std::string token;
    std::string fragment;
  } cases[] = {
      {"0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef"},
      {"u+Vz/k3Q9r2hPq+1xYw8TmNc0aBfLd7eR5sJ6gH4iKo=", "u%2BVz%2Fk3Q9r2hPq%2B1xYw8TmNc0aBfLd7eR5sJ6gH4iKo%3D"},
      {"a-b.c_d~e f&g#h%i", "a-b.c_d~e%20f%26g%23h%25i"},
      {"令牌", "%E4%BB%A4%E7%89%8C"},
  };
  for (const auto& c : cases) {
    std::string url = PageURL("127.0.0.1", 34115, c.token);
    EXPECT_EQ(url, "http://127.0.0.1:34115/#token=" + c.fragment);
    // Checks the table itself: a mistyped fragment would not decode to its token.
    EXPECT_EQ(percentDecode(c.fragment), c.token);
  }
  // An IPv6 address has colons of its own, so it needs brackets to keep the port apart.
  EXPECT_EQ(PageURL("::1", 8080, "ab"), "http://[::1]:8080/#token=ab");

  bridge::Table table;
  Options o;
  // Port 0 lets the system choose a free port, so the address is known only after Bind. Serve is
  // never called here: URL needs the bound port, not a running loop.
  o.port = 0;
  o.token = "u+Vz/k3Q9r2hPq+1xYw8TmNc0aBfLd7eR5sJ6gH4iKo=";
  Server server(table, Context::Background(), o);
  ASSERT_TRUE(server.Bind().has_value());
  EXPECT_EQ(server.URL(), "http://127.0.0.1:" + std::to_string(server.Port()) +
                              "/#token=u%2BVz%2Fk3Q9r2hPq%2B1xYw8TmNc0aBfLd7eR5sJ6gH4iKo%3D");
}

// Runs a real server on loopback. SetUp only builds it; each test calls Serve itself, which leaves
// room to add routes with Handle before the serving thread exists.
class Served : public ::testing::Test {
 protected:
  void SetUp() override {
    // Answers with the JSON text of its first argument as a string, so a test can see how the
    // argument was parsed: the body [[1]] gives the result "[1]".
    table.Add("Greet", 1, [](const Context&, const json::Json& args) -> Result<json::OrderedJson> {
      return json::OrderedJson(json::Dump(args[0]));
    });
    Options o;
    o.port = 0;
    o.token = token;
    server = std::make_unique<Server>(table, Context::Background(), o);
  }
  void Serve() {
    // Bind runs on the test's thread, before the serving thread starts, so a failure is reported
    // here and Port is already valid when the host is built.
    ASSERT_TRUE(server->Bind().has_value());
    serving = std::thread([this] { server->Serve(); });
    host = "127.0.0.1:" + std::to_string(server->Port());
  }
  void TearDown() override {
    // Stop comes first because join waits for Serve to return. The join cannot be left out:
    // destroying a thread that is still joinable ends the whole process. A test that failed in
    // Bind has no thread, hence the check.
    server->Stop();
    if (serving.joinable()) serving.join();
  }
  // Each extra header must bring its own CRLF, since the blank line that ends the head is added
  // right after them. Host is already sent, so passing another makes a duplicate.
  std::string Get(const std::string& path, const std::string& headers = "") {
    Raw r(server->Port());
    r.Send("GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers + "\r\n");
    return r.ReadAll(10s);
  }
  std::string Post(const std::string& path, const std::string& body, const std::string& headers = "") {
    Raw r(server->Port());
    r.Send("POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    return r.ReadAll(10s);
  }

  const std::string token = std::string(32, 'k');
  // Declared before the server that is built from it, so it is destroyed after it.
  bridge::Table table;
  std::unique_ptr<Server> server;
  std::thread serving;
  std::string host;
};

// Only the bundler's hashed output may be cached for a year: anything else could change under its name.
TEST(ContentHashed, OnlyTheBundlersHashedNames) {
  // A hashed name sits directly in /assets/ and has a non-empty name, a "-", and exactly eight
  // hash characters before the extension. The hash is counted from the end, not split at the last
  // "-": in "index-B0-bi_iA" it is "B0-bi_iA", where a split would leave only "bi_iA".
  struct Case {
    const char* path;
    bool hashed;
  } cases[] = {
      {"/assets/index-B08bi_iA.css", true},
      {"/assets/index-B0-bi_iA.js", true},  // '-' and '_' are hash characters too
      {"/assets/vendor.react-Cq1w2E3r.js", true},
      {"/assets/index.js", false},
      {"/assets/index-B08bi_i.js", false},  // seven characters
      {"/assets/index-B08bi_i!.js", false},
      {"/assets/-B08bi_iA.js", false},  // no name before the hash
      {"/index-B08bi_iA.js", false},
      {"/assets/sub/index-B08bi_iA.js", false},
      {"/theme-boot.js", false},
      {"/index.html", false},
  };
  for (const auto& c : cases) EXPECT_EQ(assets::IsContentHashed(c.path), c.hashed) << c.path;
}

// Every load asked for /favicon.ico and got 404; every file went out whole with no-store.
TEST_F(Served, PageFilesGoOutCompressedWhenTakenAndHashedOnesAreCachedForAYear) {
  Serve();
  std::string hashed;
  // The hash changes with the script's content, so the name is looked up rather than written down.
  // The table ends at an entry with a null path; if several scripts match, the last one is used.
  for (const assets::File* f = assets::kFiles; f->path; ++f)
    if (assets::IsContentHashed(f->path) && std::string_view(f->path).ends_with(".js")) hashed = f->path;
  ASSERT_FALSE(hashed.empty()) << "the page has no hashed script";
  const auto script = *assets::Find(hashed);
  ASSERT_FALSE(script.gzip.empty());
  EXPECT_LT(script.gzip.size(), script.data.size() / 2);

  struct Case {
    std::string path, acceptEncoding;
    bool gzip;
    std::string cache;
  } cases[] = {
      {"/", "gzip, deflate, br, zstd", true, "no-store"},
      {"/index.html", "", false, "no-store"},
      {hashed, "gzip, deflate, br, zstd", true, "public, max-age=31536000, immutable"},
      {hashed, "gzip;q=0, br", false, "public, max-age=31536000, immutable"},
      {hashed, "", false, "public, max-age=31536000, immutable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " / " + c.acceptEncoding);
    // An empty acceptEncoding sends no header at all, which is a different request from one with
    // an empty value.
    std::string answer = Get(c.path, c.acceptEncoding.empty() ? "" : "Accept-Encoding: " + c.acceptEncoding + "\r\n");
    ASSERT_EQ(StatusOf(answer), 200);
    const auto file = *assets::Find(c.path);
    EXPECT_EQ(HeaderOf(answer, "Cache-Control"), c.cache);
    // Expected on the plain answers too: without it a shared cache could hand a stored gzip body
    // to a client that did not ask for one, or the reverse.
    EXPECT_EQ(HeaderOf(answer, "Vary"), "Accept-Encoding");
    EXPECT_EQ(HeaderOf(answer, "Content-Encoding"), c.gzip ? "gzip" : "");
    EXPECT_EQ(BodyOf(answer), c.gzip ? file.gzip : file.data);
    // The policy headers stay, compressed or not.
    EXPECT_NE(HeaderOf(answer, "Content-Security-Policy"), "");
    EXPECT_EQ(HeaderOf(answer, "X-Frame-Options"), "DENY");
    EXPECT_EQ(HeaderOf(answer, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(HeaderOf(answer, "Referrer-Policy"), "no-referrer");
  }
  std::string gz = BodyOf(Get(hashed, "Accept-Encoding: gzip\r\n"));
  ASSERT_GE(gz.size(), 10u);
  // A gzip stream starts with the two magic bytes 1f 8b and then 08 for deflate, in a header of at
  // least ten bytes. This shows that the stored data really is gzip and not merely labelled so.
  EXPECT_EQ(gz.substr(0, 3), std::string("\x1f\x8b\x08", 3));

  std::string icon = Get("/favicon.ico");
  EXPECT_EQ(StatusOf(icon), 200);
  EXPECT_EQ(HeaderOf(icon, "Content-Type"), "image/svg+xml");
  EXPECT_NE(BodyOf(icon).find("<svg"), std::string::npos);
}

// The same limit as in the window: a body nested 100,000 deep is a malformed call.
TEST_F(Served, DeeplyNestedBridgeArgumentsGetTheUsualAnswer) {
  Serve();
  const size_t deep = 100'000;
  // The brackets balance, so only the depth can be at fault: 100,001 levels in 200,002 bytes.
  std::string body = "[" + std::string(deep, '[') + std::string(deep, ']') + "]";
  std::string auth = "Authorization: Bearer " + token + "\r\n";
  std::string answer = Post("/bridge/Greet", body, auth);
  EXPECT_EQ(StatusOf(answer), 400);
  EXPECT_EQ(BodyOf(answer), R"({"error":"arguments must be a JSON array"})");
  // A second call on the same server shows that it outlived the deep body and that ordinary
  // nesting is still accepted.
  EXPECT_EQ(BodyOf(Post("/bridge/Greet", R"([[1]])", auth)), R"({"result":"[1]"})");
}

// Routes added beside the page and the bridge, as the relay's metrics would be.
TEST_F(Served, AddedRoutesComeBeforeThePageAndKeepTheirAccessRule) {
  server->Handle("GET", "/metrics", Server::Access::Open, [](const Request& r) {
    Response res;
    res.body = "requests 1\npath " + r.path + "\n";
    // Two of these must not go out as given. The length has to be that of the real body, 25 bytes
    // here and not 999, or the client would wait for more; and a name with a line break in it
    // would start a header line of its own, so it is dropped.
    res.headers = {{"X-Extra", "1"}, {"Content-Length", "999"}, {"Bad\r\nHeader", "x"}};
    return res;
  });
  server->Handle("POST", "/private", Server::Access::Token, [](const Request& r) {
    Response res;
    res.contentType = "application/json";
    res.body = r.body;
    return res;
  });
  Serve();
  std::string metrics = Get("/metrics?x=1");
  EXPECT_EQ(StatusOf(metrics), 200);
  EXPECT_EQ(BodyOf(metrics), "requests 1\npath /metrics\n");
  EXPECT_EQ(HeaderOf(metrics, "X-Extra"), "1");
  EXPECT_EQ(HeaderOf(metrics, "Content-Length"), std::to_string(BodyOf(metrics).size()));
  EXPECT_EQ(metrics.find("Bad"), std::string::npos);
  EXPECT_EQ(StatusOf(Get("/metrics", "")), 200);
  EXPECT_EQ(StatusOf(Get("/metrics", "Host: evil.example\r\n")), 400);  // a second Host

  // A Token route follows the bridge's rules without any check in its handler: no token gives 401,
  // and a foreign origin gives 403 even when the token is right.
  EXPECT_EQ(StatusOf(Post("/private", "{}")), 401);
  EXPECT_EQ(StatusOf(Post("/private", "{}", "Authorization: Bearer " + token + "\r\nOrigin: http://evil\r\n")), 403);
  std::string ok = Post("/private", R"({"a":1})", "Authorization: Bearer " + token + "\r\n");
  EXPECT_EQ(StatusOf(ok), 200);
  EXPECT_EQ(BodyOf(ok), R"({"a":1})");
}

}  // namespace
}  // namespace veldrin::headless
