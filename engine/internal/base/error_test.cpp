#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace trawld::base {
namespace {

const ErrorKind kTestKind{"other base"};

TEST(ErrorTest, EmptyErrorIsOK) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_FALSE(e);
  EXPECT_EQ(e.message(), "");
  EXPECT_EQ(e.code(), 0);
  EXPECT_FALSE(e.Is(kTestKind));
}

TEST(ErrorTest, WrapChainsMessagesAndKeepsCausesInspectable) {
  const Error inner = Error::System("open /x: no such file or directory", ENOENT);
  const Error mid = Error::Wrap("load snapshot", inner);
  const Error outer = Error::Wrap("store", mid);
  EXPECT_EQ(outer.message(), "store: load snapshot: open /x: no such file or directory");
  EXPECT_EQ(outer.code(), ENOENT);
  EXPECT_TRUE(outer.HasCode(ENOENT));
  EXPECT_FALSE(outer.HasCode(EACCES));
  EXPECT_EQ(outer.cause().message(), mid.message());
  EXPECT_EQ(outer.cause().cause().code(), ENOENT);

  const Error sentinel = Error::Wrap("journal", Error::Of(kTestKind));
  EXPECT_EQ(sentinel.message(), "journal: other base");
  EXPECT_TRUE(sentinel.Is(kTestKind));
  EXPECT_FALSE(Error::New("other base").Is(kTestKind));  // same text, not the sentinel

  EXPECT_EQ(Error::Wrap("nothing", Error()).message(), "nothing");
  EXPECT_EQ(Error::WithCause("short", inner).message(), "short");
  EXPECT_TRUE(Error::WithCause("short", inner).HasCode(ENOENT));
}

Result<int> half(int v) {
  if (v % 2 != 0) return Error::New("odd");
  return v / 2;
}

Result<int> quarter(int v) {
  ASSIGN_OR_RETURN(int h, half(v));
  ASSIGN_OR_RETURN(h, half(h));
  return h;
}

Error check(int v) {
  RETURN_IF_ERROR(quarter(v).error());
  return Error();
}

TEST(ErrorTest, ResultAndMacros) {
  EXPECT_EQ(*quarter(8), 2);
  EXPECT_FALSE(quarter(6).has_value());
  EXPECT_EQ(quarter(6).error().message(), "odd");
  EXPECT_TRUE(check(4).ok());
  EXPECT_EQ(check(2).message(), "odd");

  Result<std::string> s = std::string("abc");
  EXPECT_EQ(s->size(), 3u);
  EXPECT_TRUE(s.error().ok());
  Result<std::unique_ptr<int>> p = std::make_unique<int>(7);
  std::unique_ptr<int> taken = *std::move(p);
  EXPECT_EQ(*taken, 7);
}

}  // namespace
}  // namespace trawld::base
