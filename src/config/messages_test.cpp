// The identifier behind the role letter: which lines take it, and the two
// answers to a buffer too small for the longer line.
#include "config/messages.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "config/run_config.h"

namespace {

struct Inserted {
    bool fits;
    std::string line;
};

Inserted insert(const char* ident, const char* text, size_t room, const char* prefix, bool cut)
{
    run_config = RunConfig{};
    std::snprintf(run_config.ident, sizeof run_config.ident, "%s", ident);
    char buf[64] = {};
    std::snprintf(buf, sizeof buf, "%s", text);
    size_t len = std::strlen(buf);
    bool fits = insert_ident(buf, len, room, prefix, cut);
    EXPECT_EQ(len, std::strlen(buf)) << text;
    return {fits, buf};
}

TEST(InsertIdent, WhichLinesTakeIt)
{
    struct Row {
        const char* ident;
        const char* text;
        const char* prefix;
        const char* want;
    };
    const Row rows[] = {
        {"-lab1", "zarvel-r: x\n", "zarvel-r", "zarvel-r-lab1: x\n"},
        {"-lab1", "zarvel-t: x\n", "zarvel-", "zarvel-t-lab1: x\n"},
        {"-lab1", "zarvel-t: x\n", "zarvel-r", "zarvel-t: x\n"},  // not the prefix asked for
        {"-lab1", "zarvel-\n", "zarvel-", "zarvel-\n"},           // no role letter
        {"-lab1", "zarvel", "zarvel-", "zarvel"},
        {"-lab1", "  1.0 MB\n", "zarvel-", "  1.0 MB\n"},
        {"", "zarvel-r: x\n", "zarvel-r", "zarvel-r: x\n"},  // no identifier
    };
    for (const Row& r : rows) {
        Inserted got = insert(r.ident, r.text, 64, r.prefix, false);
        EXPECT_TRUE(got.fits) << r.text;
        EXPECT_EQ(got.line, r.want) << r.text;
    }
}

TEST(InsertIdent, TooSmallBufferIsCutOrLeft)
{
    // 16 bytes hold 15 characters; "zarvel-r-lab1: x\n" has 17.
    Inserted left = insert("-lab1", "zarvel-r: x\n", 16, "zarvel-r", false);
    EXPECT_FALSE(left.fits);
    EXPECT_EQ(left.line, "zarvel-r: x\n");
    Inserted cut = insert("-lab1", "zarvel-r: x\n", 16, "zarvel-r", true);
    EXPECT_TRUE(cut.fits);
    EXPECT_EQ(cut.line, "zarvel-r-lab1: ");
    // Room for part of the identifier only.
    Inserted short_ident = insert("-lab1", "zarvel-r: x\n", 12, "zarvel-r", true);
    EXPECT_EQ(short_ident.line, "zarvel-r-la");
}

}  // namespace
