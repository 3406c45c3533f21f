// The hand-made stamp against the C library's calendar, for offsets east
// and west of UTC and half-hour ones, in both forms.
#include "config/timestamps.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "config/run_config.h"

namespace {

// "YYYY-MM-DDTHH:MM:SS" of t shifted by offset, from gmtime_r.
std::string library_text(time_t t, long offset)
{
    // Shifting the time first and then formatting it as UTC gives the local wall clock without
    // depending on the machine's time zone.
    time_t shifted = t + offset;
    tm parts = {};
    gmtime_r(&shifted, &parts);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    return text;
}

TEST(Timestamps, StampMatchesTheLibraryCalendar)
{
    const struct {
        long offset;
        // The half-hour zones exercise the minutes: 19800 / 3600 is 5 and 19800 / 60 % 60 is 30,
        // giving +05:30.
        const char* zone;
    } cases[] = {{0, "+00:00"}, {3600, "+01:00"}, {-5 * 3600, "-05:00"}, {19800, "+05:30"}, {-34200, "-09:30"}};
    for (const auto& tc : cases) {
        for (uint32_t format : {0u, FMT_PARSE}) {
            run_config = RunConfig{};
            run_config.utc_offset = tc.offset;
            run_config.format = format;
            // The second may tick over while the stamp is made, so the times before and after are
            // both accepted.
            time_t before = time(nullptr);
            char out[STAMP_MAX];
            // Built from the returned length, because format_stamp writes no terminating null.
            std::string stamp(out, format_stamp(out));
            time_t after = time(nullptr);
            std::string lead = format ? "time=" : "";
            // 30 is 19 for date and time, 4 for the point and milliseconds, 6 for the offset and 1
            // for the blank.
            ASSERT_EQ(stamp.size(), lead.size() + 30) << stamp;
            EXPECT_EQ(stamp.substr(0, lead.size()), lead);
            std::string civil = stamp.substr(lead.size(), 19);
            EXPECT_TRUE(civil == library_text(before, tc.offset) || civil == library_text(after, tc.offset))
                << stamp;
            EXPECT_EQ(stamp[lead.size() + 19], '.') << stamp;
            EXPECT_EQ(stamp.substr(lead.size() + 23), std::string(tc.zone) + " ") << stamp;
        }
    }
}

}  // namespace
