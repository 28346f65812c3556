/*
 * Checks kvf::num's shortest round-trip decimal text, written without an exponent, together with
 * the shape and quoting helpers and kvf::message, which fills each {} with its argument formatted
 * by these helpers.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "kvf/base/numfmt.hpp"
#include "kvf/base/message.hpp"

TEST(NumFmt, ShortestRoundTripWithoutExponent) {
  const std::vector<std::pair<double, std::string>> cases = {
      {50.0, "50"}, {1e-10, "0.0000000001"}, {2.5, "2.5"}, {-0.1, "-0.1"}, {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1000000000000000000000"}, {1e-8, "0.00000001"}, {0.0, "0"}};
  for (const auto& [v, s] : cases) {
    EXPECT_EQ(kvf::num(v), s);
    // Each text must parse back to the exact same double.
    EXPECT_EQ(std::stod(kvf::num(v)), v);
  }
  EXPECT_EQ(kvf::num(std::size_t{42}), "42");
  EXPECT_EQ(kvf::num(-3), "-3");
}

TEST(NumFmt, ShapesAndQuoting) {
  EXPECT_EQ(kvf::shape_str({96, 96, 60}), "[96, 96, 60]");
  EXPECT_EQ(kvf::shape_str({}), "[]");
  EXPECT_EQ(kvf::quoted("L1"), "\"L1\"");
  // Quotes and backslashes are each escaped with a backslash.
  EXPECT_EQ(kvf::quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
}

TEST(Message, FillsTemplatesThroughTheNumberFormatting) {
  EXPECT_EQ(kvf::message("data has {} volumes but {} bvals", std::size_t{10}, 9), "data has 10 volumes but 9 bvals");
  EXPECT_EQ(kvf::message("no b=0 volumes (b <= {})", 50.0), "no b=0 volumes (b <= 50)");
  EXPECT_EQ(kvf::message("mask shape {} does not match", std::vector<std::size_t>{2, 3}), "mask shape [2, 3] does not match");
  // Texts keep every byte, an embedded NUL included.
  const std::string nul("l1\0x", 4);
  EXPECT_EQ(kvf::message("got {}", nul), std::string("got l1\0x", 8));
}
