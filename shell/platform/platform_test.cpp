/*
 * Checks that Platform::set_size turns away a zero or negative width or height before
 * set_size_impl runs, and passes the smallest accepted size on unchanged, judged by the calls the
 * fake backend records.
 */
#include "platform/platform.h"

#include <gtest/gtest.h>

#include "testing/fake_platform.h"

namespace {

using nubo::Size;
using nubo::Unit;
using nubo::testing::FakePlatform;

TEST(PlatformSeam, ASizeThatIsNotPositiveNeverReachesTheBackend) {
  for (Size size : {Size{0, 5}, Size{5, 0}, Size{-1, 5}, Size{5, -1}, Size{0, 0}}) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    auto p = FakePlatform::with_program_windows();
    EXPECT_FALSE(p.set_size("pet", size, Unit::Physical));
    EXPECT_TRUE(p.calls.empty());
    EXPECT_EQ(p.windows["pet"].size.width, 160);
  }
  auto p = FakePlatform::with_program_windows();
  // 1x1 just clears the `<= 0` test.
  EXPECT_TRUE(p.set_size("pet", Size{1, 1}, Unit::Logical));
  EXPECT_EQ(p.calls, std::vector<std::string>{"set_size pet 1x1 logical"});
}

}  // namespace
