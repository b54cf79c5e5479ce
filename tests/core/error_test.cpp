/*
 * Checks error chains: how wrapping builds the text, how identity and typed payloads are found
 * through the causes, and how Result carries a failure.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace veldrin {
namespace {

struct Payload {
  int status;
};

TEST(Error, WrapPrintsStepAndCauseAndKeepsIdentity) {
  static const Error kFixed = Error::New("not found");
  Error inner = Error::Wrap("读取记录失败", kFixed);
  Error outer = Error::Wrap("建立 relay 流失败", inner);
  EXPECT_EQ(outer.Text(), "建立 relay 流失败: 读取记录失败: not found");
  EXPECT_TRUE(Is(outer, kFixed));
  EXPECT_TRUE(Is(outer, inner));
  // The search goes from an error down its causes, so the inner error does not match the one
  // wrapped around it.
  EXPECT_FALSE(Is(inner, outer));
  // Same text, different identity.
  EXPECT_FALSE(Is(outer, Error::New("not found")));
  ASSERT_TRUE(outer.Cause().has_value());
  EXPECT_TRUE(outer.Cause()->SameAs(inner));
  EXPECT_FALSE(Error::New("x").Cause().has_value());
}

TEST(Error, PayloadIsFoundThroughTheChainAndCarriesItsIdentity) {
  static const Error kUnauthorized = Error::New("unauthorized");
  // The error shows its own text but also answers to kUnauthorized, so callers can test identity
  // and still read the status.
  Error typed = Error::WithPayload("登录已过期", Payload{401}, &kUnauthorized);
  Error wrapped = Error::Wrap("step", typed);
  ASSERT_NE(As<Payload>(wrapped), nullptr);
  EXPECT_EQ(As<Payload>(wrapped)->status, 401);
  EXPECT_TRUE(Is(wrapped, kUnauthorized));
  EXPECT_EQ(As<int>(wrapped), nullptr);
  // The payload belongs to the error made with it, not to the shared identity it points at.
  EXPECT_EQ(As<Payload>(kUnauthorized), nullptr);
}

TEST(Error, ResultsCarryErrors) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail("bad");
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  EXPECT_EQ(f(false).error().Text(), "bad");
}

}  // namespace
}  // namespace veldrin
