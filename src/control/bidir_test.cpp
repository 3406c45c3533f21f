// The label each direction's lines get from the --bidir supervisor.
#include "control/bidir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct Case {
    const char* line;
    const char* label;
    const char* expect;
};

constexpr Case cases[] = {
    // A plain or parse line gets the prefix, its line end kept.
    {"  12.0000 MB /   1.00 sec =  100.6633 Mbps 9 %TX 8 %RX\n", "tx",
     "tx:   12.0000 MB /   1.00 sec =  100.6633 Mbps 9 %TX 8 %RX\n"},
    {"megabytes=1.0000 real_seconds=1.00\n", "rx", "rx: megabytes=1.0000 real_seconds=1.00\n"},
    {"zarvel-r: v5.5.5: socket\r\n", "rx", "rx: zarvel-r: v5.5.5: socket\r\n"},
    // A JSON object gets a last key.
    {"{\"schema\":1,\"type\":\"brief\"}\n", "rx", "{\"schema\":1,\"type\":\"brief\",\"direction\":\"rx\"}\n"},
    // A line cut at the end of the pipe has no line end to keep.
    {"partial", "tx", "tx: partial"},
    // Separator lines stay empty; a lone brace is no object.
    {"\n", "tx", "\n"},
    {"{\n", "tx", "tx: {\n"},
};

TEST(BidirLabel, EachLineShape)
{
    for (const Case& k : cases)
        EXPECT_EQ(bidir_labelled(k.line, std::strlen(k.line), k.label), k.expect) << k.line;
}

TEST(BidirLabel, NamesOfTheDirections)
{
    EXPECT_STREQ(bidir_label(true), "tx");
    EXPECT_STREQ(bidir_label(false), "rx");
}

}  // namespace
