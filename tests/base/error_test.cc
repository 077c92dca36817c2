/*
 * Checks the error type. Wrap and Wrapf put a message in front and keep the wrapped error as
 * Cause(), and Is looks through the cause chain and joined parts for an ErrorKind. Result holds a
 * value or an error, and Join combines several errors into one.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace tavik::base {
namespace {

// kOther below has the same name as this kind; the two are told apart by identity.
constexpr ErrorKind kTestKind{"test kind"};

TEST(ErrorTest, WrapBuildsMessageAndKeepsCauseChain) {
  Error root = KindError(kCanceled);
  Error mid = Wrap("failed to send request to api", root);
  // Wrapf takes the cause first and the format arguments after it, unlike Wrap.
  Error top = Wrapf(mid, "error while reading file {}", "/x");

  EXPECT_EQ(mid.Message(), "failed to send request to api: canceled");
  EXPECT_EQ(top.Message(), "error while reading file /x: failed to send request to api: canceled");
  ASSERT_NE(top.Cause(), nullptr);
  EXPECT_EQ(top.Cause()->Message(), mid.Message());
  EXPECT_TRUE(top.Is(kCanceled));
  EXPECT_FALSE(top.Is(kTimeout));
  // An error made by Errorf carries no kind.
  EXPECT_FALSE(Errorf("plain {}", 1).Is(kCanceled));
}

TEST(ErrorTest, KindsCompareByIdentityNotName) {
  constexpr ErrorKind kOther{"test kind"};
  // The kind is passed as a pointer, and Is compares that identity, so the same-named kOther does
  // not match.
  Error e("x", &kTestKind);
  EXPECT_TRUE(e.Is(kTestKind));
  EXPECT_FALSE(e.Is(kOther));
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail(Errorf("bad"));
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  EXPECT_EQ(f(false).error().Message(), "bad");
  EXPECT_EQ(fmt::format("{}", f(false).error()), "bad");
}

// A joined error reads as its parts in order and still answers for the kind of each part, also
// when it is itself wrapped.
TEST(ErrorTest, JoinKeepsEveryPartTestable) {
  Error first = Wrap("unable to update app agent", KindError(kCanceled));
  Error second("save failed", &kTestKind);
  Error joined = Wrap("error performing app actions", Join({first, second}));

  // Joined parts are separated by ": ", the same separator that wrapping uses.
  EXPECT_EQ(joined.Message(),
            "error performing app actions: unable to update app agent: canceled: save failed");
  EXPECT_TRUE(joined.Is(kCanceled));
  EXPECT_TRUE(joined.Is(kTestKind));
  EXPECT_FALSE(joined.Is(kTimeout));
  ASSERT_NE(joined.Cause()->Joined(), nullptr);
  EXPECT_EQ(joined.Cause()->Joined()->size(), 2u);

  // Joining a single error yields that error itself, with no Joined() list.
  Error single = Join({second});
  EXPECT_EQ(single.Message(), "save failed");
  EXPECT_EQ(single.Joined(), nullptr);
}

}  // namespace
}  // namespace tavik::base
