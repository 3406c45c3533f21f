// The data buffer's pattern.
#include "config/data_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One full round of 95 characters plus the first five of the next makes the 100 bytes.
TEST(Pattern, HundredBytes)
{
    char b[101] = {};
    pattern(b, 100);
    std::string expect;
    for (int ch = ' '; ch <= '~'; ++ch) expect += static_cast<char>(ch);
    expect += " !\"#$";
    EXPECT_EQ(std::string(b, 100), expect);
}

TEST(Pattern, StartsWithBlankAtEveryCall)
{
    char b[300];
    pattern(b, 300);
    EXPECT_EQ(b[95], ' ');
    EXPECT_EQ(b[190], ' ');
    // A new call starts at the blank again, since the position is local to pattern.
    pattern(b, 3);
    EXPECT_EQ(std::string(b, 3), " !\"");
}

}  // namespace
