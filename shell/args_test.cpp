/*
 * Checks which JSON numbers the argument reader takes for each type, and the exact error text for
 * those it refuses. A table of cases runs through read(), which turns the getters' different
 * result types into one optional double, so a single loop can compare them all. A second test
 * reads two keys from one reader to see which refusal is kept.
 */
#include "args.h"

#include <gtest/gtest.h>

namespace nubo {
namespace {

// Port stands for the unsigned 16-bit getter.
enum class Type { I32, U32, Port, F64 };

// One row of the table: a refused row gives 0 as its value, which is not compared, and an accepted
// row leaves the refusal empty.
struct Case {
  Type type;
  const char* args;  // the call's JSON object as a page's bridge delivers it
  bool accepted;
  double value;              // when accepted
  const char* refusal = "";  // when refused: the text after "for command `cmd`: "
};

// The 32-bit and 16-bit integers fit a double exactly, so widening them loses nothing. A refused
// integer breaks out of the switch to the empty result at the end.
std::optional<double> read(ArgReader& in, Type type) {
  switch (type) {
    case Type::I32:
      if (auto v = in.i32("v")) return *v;
      break;
    case Type::U32:
      if (auto v = in.u32("v")) return *v;
      break;
    case Type::Port:
      if (auto v = in.u16("v")) return *v;
      break;
    case Type::F64:
      return in.f64("v");
  }
  return std::nullopt;
}

// The integer rows sit on both sides of each limit, such as 65535 accepted and 65536 refused. The
// text quotes the value as written back from the parsed JSON, not as the page typed it: 1e3 is
// reported as 1000.0.
TEST(ArgReader, DecodesByWireTypeStrictly) {
  const Case cases[] = {
      {Type::I32, R"({"v": 1})", true, 1},
      {Type::I32, R"({"v": -2147483648})", true, -2147483648.0},
      {Type::I32, R"({"v": 2147483647})", true, 2147483647},
      {Type::I32, R"({"v": 1.0})", false, 0, "expected a signed 32-bit integer, got 1.0"},
      {Type::I32, R"({"v": 10.5})", false, 0, "expected a signed 32-bit integer, got 10.5"},
      {Type::I32, R"({"v": 1e3})", false, 0, "expected a signed 32-bit integer, got 1000.0"},
      {Type::I32, R"({"v": 2147483648})", false, 0,
       "expected a signed 32-bit integer, got 2147483648"},
      {Type::I32, R"({"v": -2147483649})", false, 0,
       "expected a signed 32-bit integer, got -2147483649"},
      {Type::I32, R"({"v": "5"})", false, 0, R"(expected a signed 32-bit integer, got "5")"},
      {Type::I32, R"({"v": null})", false, 0, "expected a signed 32-bit integer, got null"},
      {Type::I32, R"({"v": true})", false, 0, "expected a signed 32-bit integer, got true"},
      {Type::I32, R"({})", false, 0, "missing required key v"},
      {Type::I32, R"(null)", false, 0, "missing required key v"},
      {Type::U32, R"({"v": 0})", true, 0},
      {Type::U32, R"({"v": 4294967295})", true, 4294967295.0},
      {Type::U32, R"({"v": -1})", false, 0, "expected an unsigned 32-bit integer, got -1"},
      {Type::U32, R"({"v": 4294967296})", false, 0,
       "expected an unsigned 32-bit integer, got 4294967296"},
      {Type::U32, R"({"v": 18446744073709551615})", false, 0,
       "expected an unsigned 32-bit integer, got 18446744073709551615"},
      {Type::U32, R"({"v": 3.0})", false, 0, "expected an unsigned 32-bit integer, got 3.0"},
      {Type::Port, R"({"v": 0})", true, 0},
      {Type::Port, R"({"v": 18789})", true, 18789},
      {Type::Port, R"({"v": 65535})", true, 65535},
      {Type::Port, R"({"v": 65536})", false, 0, "expected an unsigned 16-bit integer, got 65536"},
      {Type::Port, R"({"v": -1})", false, 0, "expected an unsigned 16-bit integer, got -1"},
      {Type::Port, R"({"v": 18789.5})", false, 0,
       "expected an unsigned 16-bit integer, got 18789.5"},
      {Type::F64, R"({"v": 2})", true, 2},
      {Type::F64, R"({"v": 1.25})", true, 1.25},
      {Type::F64, R"({"v": -1e3})", true, -1000},
      {Type::F64, R"({"v": 18446744073709551615})", true, 18446744073709551615.0},
      {Type::F64, R"({"v": "2"})", false, 0, R"(expected a number, got "2")"},
      {Type::F64, R"({"v": [2]})", false, 0, "expected a number, got [2]"},
      {Type::F64, R"({"w": 2})", false, 0, "missing required key v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // Needs a name of its own: the reader keeps a reference to it, and a temporary would be gone
    // before the first read.
    auto args = nlohmann::json::parse(c.args);
    // A new reader for each row, since an error stays and would make the following rows fail.
    ArgReader in("cmd", args);
    auto got = read(in, c.type);
    if (c.accepted) {
      // The message after << is evaluated only when the assertion fails, so error() is not called
      // while it holds no text.
      ASSERT_FALSE(in.failed()) << in.error();
      ASSERT_TRUE(got.has_value());
      // Exact comparison works even for 18446744073709551615: the parsed value and the literal in
      // the table round to the same double.
      EXPECT_EQ(*got, c.value);
    } else {
      EXPECT_FALSE(got.has_value());
      // Has to be an ASSERT, because error() on the next line may only be called after a failure.
      ASSERT_TRUE(in.failed());
      EXPECT_EQ(in.error(), std::string("invalid args `v` for command `cmd`: ") + c.refusal);
    }
  }
}

TEST(ArgReader, FirstRefusedArgumentIsTheOneReported) {
  auto args = nlohmann::json::parse(R"({"x": 10.5, "y": "oops"})");
  ArgReader in("move_pet_window", args);
  EXPECT_FALSE(in.i32("x"));
  // "oops" would be refused on its own account too, yet the error below must still name x.
  EXPECT_FALSE(in.i32("y"));
  EXPECT_EQ(
      in.error(),
      "invalid args `x` for command `move_pet_window`: expected a signed 32-bit integer, got 10.5");

  auto later = nlohmann::json::parse(R"({"x": 1})");
  ArgReader second("move_pet_window", later);
  EXPECT_EQ(second.i32("x"), 1);
  // A good read leaves no trace: after x succeeds, the missing y is still reported under its own
  // name.
  EXPECT_FALSE(second.i32("y"));
  EXPECT_EQ(second.error(),
            "invalid args `y` for command `move_pet_window`: missing required key y");
}

}  // namespace
}  // namespace nubo
