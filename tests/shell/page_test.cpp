#include "shell/page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "assets/assets.h"
#include "assets/page_policy.h"
#include "core/text.h"

namespace veldrin::shell {
namespace {

// Names are matched exactly, case included. A missing header gives an empty string, so comparing
// with a non-empty value also proves that the header is there.
std::string header(const PageAnswer& a, std::string_view name) {
  for (const auto& [n, v] : a.headers)
    if (n == name) return v;
  return {};
}

// The first embedded file whose path ends with `ext`, so the test follows whatever page is built.
std::string embedded(std::string_view ext) {
  // The table ends at an entry whose path is null.
  for (const assets::File* f = assets::kFiles; f->path; ++f)
    if (text::hasSuffix(f->path, ext)) return f->path;
  return {};
}

TEST(PageScheme, ServesTheEmbeddedTreeWithTypesByExtension) {
  auto index = assets::Find("/index.html");
  ASSERT_TRUE(index);
  struct Case {
    std::string uri;
    std::string type;
  };
  // Query and fragment are dropped and percent escapes decoded before the lookup: %69 is i, so
  // %69ndex.html finds index.html.
  std::vector<Case> cases = {
      {"veldrin://app/", "text/html; charset=utf-8"},
      {"veldrin://app/index.html", "text/html; charset=utf-8"},
      {"veldrin://app/index.html?reload=1#top", "text/html; charset=utf-8"},
      {"veldrin://app/%69ndex.html", "text/html; charset=utf-8"},
  };
  if (auto js = embedded(".js"); !js.empty()) cases.push_back({"veldrin://app" + js, "text/javascript; charset=utf-8"});
  if (auto css = embedded(".css"); !css.empty()) cases.push_back({"veldrin://app" + css, "text/css; charset=utf-8"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    PageAnswer a = AnswerPageRequest("GET", c.uri);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(header(a, "Content-Type"), c.type);
    EXPECT_FALSE(a.body.empty());
  }
  EXPECT_EQ(AnswerPageRequest("GET", "veldrin://app/index.html").body, index->data);
  EXPECT_EQ(AnswerPageRequest("HEAD", "veldrin://app/index.html").status, 200);
}

TEST(PageScheme, NothingOutsideTheTreeOrTheOrigin) {
  // Dot segments are refused, not resolved: /assets/../index.html would normalise to an existing
  // file and still gets 404. The escaped forms must fare the same, where %2e is a dot, %2f a
  // slash, %5c a backslash and %00 a NUL. Cut-off or non-hex escapes, a doubled slash and a folder
  // path also count as not found.
  for (std::string uri : {
           "veldrin://app/nope.html",
           "veldrin://app/assets/",
           "veldrin://app/../index.html",
           "veldrin://app/assets/../index.html",
           "veldrin://app/./index.html",
           "veldrin://app/%2e%2e/index.html",
           "veldrin://app/%2E%2E%2Findex.html",
           "veldrin://app/assets%2f..%2findex.html",
           "veldrin://app/index.html%00.js",
           "veldrin://app/..%5cindex.html",
           "veldrin://app/assets\\..\\index.html",
           "veldrin://app//index.html",
           "veldrin://app/index.html%",
           "veldrin://app/index.html%zz",
           "veldrin://app/../../../../etc/passwd",
           "veldrin://other/index.html",
           "veldrin://app.example/index.html",
           "veldrin://appx/index.html",
           "veldrin:/app/index.html",
           "http://app/index.html",
           "file:///etc/passwd",
           "",
       }) {
    SCOPED_TRACE(uri);
    PageAnswer a = AnswerPageRequest("GET", uri);
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "not found\n");
    EXPECT_EQ(header(a, "Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST(PageScheme, OnlyReadingMethods) {
  // HTTP methods are case-sensitive, so get is turned away like POST.
  for (std::string m : {"POST", "PUT", "DELETE", "OPTIONS", "get"}) {
    SCOPED_TRACE(m);
    PageAnswer a = AnswerPageRequest(m, "veldrin://app/index.html");
    EXPECT_EQ(a.status, 405);
    EXPECT_EQ(header(a, "Allow"), "GET, HEAD");
  }
}

TEST(PageScheme, EveryAnswerCarriesTheSecurityHeaders) {
  for (std::string uri : {"veldrin://app/index.html", "veldrin://app/missing"}) {
    SCOPED_TRACE(uri);
    PageAnswer a = AnswerPageRequest("GET", uri);
    // The same policy as the headless host, so the page behaves alike in both programs.
    EXPECT_EQ(header(a, "Content-Security-Policy"), assets::kPageContentSecurityPolicy);
    EXPECT_EQ(header(a, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header(a, "Cache-Control"), "no-store");
    EXPECT_EQ(header(a, "Referrer-Policy"), "no-referrer");
  }
}

// The host has to be exactly app, so a longer name that merely starts with it fails. In app@evil
// the part before the @ is user information and the host is evil.
TEST(PageScheme, PageOrigin) {
  EXPECT_TRUE(IsPageURI("veldrin://app"));
  EXPECT_TRUE(IsPageURI("veldrin://app/"));
  EXPECT_TRUE(IsPageURI("veldrin://app/index.html?x#y"));
  EXPECT_FALSE(IsPageURI("veldrin://app.evil.example/"));
  EXPECT_FALSE(IsPageURI("veldrin://appx/"));
  EXPECT_FALSE(IsPageURI("veldrin://app@evil/"));
  EXPECT_FALSE(IsPageURI("https://app/"));
  EXPECT_FALSE(IsPageURI("about:blank"));
}

}  // namespace
}  // namespace veldrin::shell
