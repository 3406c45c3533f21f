/*
 * Runs printed lines through json_from_text, and hand-built objects through the json_begin,
 * json_add_* and json_end calls, and compares the resulting bytes with literal JSON. The converter
 * also reads the global run_config for the identifier and for the role of a line without a prefix,
 * so each test resets it first to keep settings from leaking between tests. Because the
 * comparisons are textual, member order and the digits of each figure are part of what is checked,
 * and only the time member is taken out beforehand.
 */
#include "config/json_line.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "config/run_config.h"

namespace {

// The object with its time member taken out (it changes from run to run).
std::string without_time(const JsonLine& j)
{
    std::string s(j.text, j.len);
    // The pattern takes the comma in front along with the member, so the neighbours still join up
    // as "type":"interval","role":"r". It demands exactly six decimals; a time in another form
    // would stay in and fail the comparison.
    return std::regex_replace(s, std::regex(",\"time\":[0-9]+\\.[0-9]{6}"), "");
}

// The length passed on counts the line feed, as for a line just printed. The JsonLine starts
// uninitialised, so json_from_text has to set len and cut itself.
std::string convert(const char* line, bool from_server = false)
{
    JsonLine j;
    json_from_text(j, line, strlen(line), from_server);
    return without_time(j);
}

struct Row {
    const char* line;  // as printed in key=value form (or plain, for words)
    // Counts only for lines without a zarvel prefix: 1 gives "t", 0 gives "r". With server set the
    // role flips, so errno=11 with trans 1 expects "r".
    int trans;         // this side's role
    bool server;
    // Held without the closing line feed, which the test appends.
    const char* object;
};

// One row per line kind: the object carries each figure of the line under
// its key, digit for digit.
const Row line_rows[] = {
    {"megabytes=12.3456 real_sec=0.20 rate_Mbps=517.8106\n", 0, false,
     R"({"schema":1,"type":"interval","role":"r","megabytes":12.3456,"real_sec":0.20,"rate_Mbps":517.8106})"},
    {"megabytes=1.0000 real_sec=1.00 rate_Mbps=8.3886 drop=-2 pkt=128 data_loss=0.05000 "
     "total_megabytes=3.0000 total_real_sec=3.00 total_rate_Mbps=8.3886 drop=0 pkt=384 data_loss=0.00000\n",
     1, true,
     R"({"schema":1,"type":"interval","role":"r","server":true,"megabytes":1.0000,"real_sec":1.00,)"
     R"("rate_Mbps":8.3886,"drop":-2,"pkt":128,"data_loss":0.05000,"total_megabytes":3.0000,)"
     R"("total_real_sec":3.00,"total_rate_Mbps":8.3886,"total_drop":0,"total_pkt":384,"total_data_loss":0.00000})"},
    {"zarvel-r: megabytes=10.0000 real_seconds=1.00 rate_KBps=10240.00 rate_Mbps=83.8861\n", 1, true,
     R"({"schema":1,"type":"result","role":"r","server":true,"megabytes":10.0000,"real_seconds":1.00,)"
     R"("rate_KBps":10240.00,"rate_Mbps":83.8861})"},
    {"zarvel-r: drop=3 pkt=100 data_loss=3.00000\n", 1, false,
     R"({"schema":1,"type":"drops","role":"r","drop":3,"pkt":100,"data_loss":3.00000})"},
    {"zarvel-t: megabytes=10.0000 cpu_seconds=0.50 KB_per_cpu_second=20480.00\n", 1, false,
     R"({"schema":1,"type":"cpu","role":"t","megabytes":10.0000,"cpu_seconds":0.50,"KB_per_cpu_second":20480.00})"},
    // numCalls 0 prints inf: a figure that cannot be computed is null.
    {"zarvel-t: io_calls=0 msec_per_call=inf calls_per_sec=0.00\n", 1, false,
     R"({"schema":1,"type":"io","role":"t","io_calls":0,"msec_per_call":null,"calls_per_sec":0.00})"},
    {"zarvel-t: stats=cpu user=0.1 system=0.9 elapsed=0:01 cpu=99% memory=0i+0d-1600maxrss\n", 1, false,
     R"({"schema":1,"type":"rusage","role":"t","stats":"cpu","user":0.1,"system":0.9,"elapsed":"0:01",)"
     R"("cpu":99,"memory":"0i+0d-1600maxrss"})"},
    {"megabytes=10.0000 real_seconds=1.00 rate_Mbps=83.8861 tx_cpu=99 rx_cpu=nan\n", 0, false,
     R"({"schema":1,"type":"brief","role":"r","megabytes":10.0000,"real_seconds":1.00,"rate_Mbps":83.8861,)"
     R"("tx_cpu":99,"rx_cpu":null})"},
    {"zarvel-t: buflen=65536 nstream=1 port=5001 mode=tcp host=::1\n", 1, false,
     R"({"schema":1,"type":"header","role":"t","buflen":65536,"nstream":1,"port":5001,"mode":"tcp","host":"::1"})"},
    {"zarvel-t: rate_limit=10.000 rate_unit=Mbps rate_mode=aggregate pps_rate=152 tos=0x10\n", 1, false,
     R"({"schema":1,"type":"header","role":"t","rate_limit":10.000,"rate_unit":"Mbps","rate_mode":"aggregate",)"
     R"("pps_rate":152,"tos":"0x10"})"},
    {"zarvel-t: connect=127.0.0.1 mss=32741\n", 1, false,
     R"({"schema":1,"type":"connect","role":"t","connect":"127.0.0.1","mss":32741})"},
    {"zarvel-r: send_window_size=212992 receive_window_size=212992\n", 1, true,
     R"({"schema":1,"type":"window","role":"r","server":true,"send_window_size":212992,"receive_window_size":212992})"},
    {"zarvel-t: Warning: send window size 8192 < requested window size 16384\n", 1, false,
     R"({"schema":1,"type":"warning","role":"t","text":"send window size 8192 < requested window size 16384"})"},
    {"zarvel-r: Warning=\"send_window_size_8192_<_requested\"\n", 1, true,
     R"({"schema":1,"type":"warning","role":"r","server":true,"text":"send_window_size_8192_<_requested"})"},
    {"zarvel-t: Info: attempting to switch to deprecated \"classic\" mode\n", 1, false,
     R"({"schema":1,"type":"info","role":"t","text":"attempting to switch to deprecated \"classic\" mode"})"},
    {"zarvel-r: v5.5.5: Error: accept: Resource temporarily unavailable\n", 1, true,
     R"({"schema":1,"type":"error","role":"r","server":true,"version":"5.5.5",)"
     R"("message":"accept: Resource temporarily unavailable","call":"accept",)"
     R"("errno_text":"Resource temporarily unavailable"})"},
    {"errno=11\n", 1, true, R"({"schema":1,"type":"error","role":"r","server":true,"errno":11})"},
    {"zarvel-t: v5.5.5: socket\n", 1, false,
     R"({"schema":1,"type":"notice","role":"t","version":"5.5.5","text":"socket"})"},
    {"3rd party connect failed: Connection refused\n", 1, true,
     R"({"schema":1,"type":"text","role":"r","server":true,"text":"3rd party connect failed: Connection refused"})"},
    // A key=value look-alike that is not: free text.
    {"x=1 and more\n", 1, false, R"({"schema":1,"type":"text","role":"t","text":"x=1 and more"})"},
};

// Rows starting with megabytes expect interval, result, cpu or brief, so the first key alone does
// not settle the type. The row with totals repeats drop, pkt and data_loss; the second set is
// expected as total_drop, total_pkt and total_data_loss, which keeps member names unique within
// the object.
TEST(JsonLine, EachLineKindCarriesTheFiguresOfItsParseForm)
{
    for (const Row& r : line_rows) {
        // The reset comes before trans is set, or it would wipe the row's role.
        run_config = RunConfig{};
        SCOPED_TRACE(r.line);
        run_config.trans = r.trans;
        EXPECT_EQ(convert(r.line, r.server), std::string(r.object) + "\n");
    }
}

TEST(JsonLine, IdentifierLabelAndPrefixAreReadOff)
{
    run_config = RunConfig{};
    // The identifier is stored with its leading dash, so that print_prefix can append it directly
    // to the role letter; ident_label skips the dash.
    std::strcpy(run_config.ident, "-lab 1");
    // Label only, no role letter: the role is the opposite of this side's, because the line came
    // from the server.
    EXPECT_EQ(convert("lab 1: megabytes=1.0000 real_sec=1.00 rate_Mbps=8.3886\n", true),
              R"({"schema":1,"type":"interval","role":"r","ident":"lab 1","server":true,)"
              R"("megabytes":1.0000,"real_sec":1.00,"rate_Mbps":8.3886})"
              "\n");
    // The identifier contains a blank, so the prefix cannot be taken to end at the first one.
    EXPECT_EQ(convert("zarvel-r-lab 1: accept=10.0.0.1\n", true),
              R"({"schema":1,"type":"connect","role":"r","ident":"lab 1","server":true,"accept":"10.0.0.1"})"
              "\n");
    // Label and prefix together: both must come off before the first key is read.
    EXPECT_EQ(convert("lab 1: zarvel-r: megabytes=1.0000 real_seconds=1.00 rate_KBps=1.00 rate_Mbps=1.0000\n", true),
              R"({"schema":1,"type":"result","role":"r","ident":"lab 1","server":true,"megabytes":1.0000,)"
              R"("real_seconds":1.00,"rate_KBps":1.00,"rate_Mbps":1.0000})"
              "\n");
}

TEST(JsonLine, StringsAreEscapedAndValidUtf8)
{
    run_config = RunConfig{};
    const char line[] = "q\" b\\ \t\r\x01\x7f \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 bad:\xff\xc3 \xed\xa0\x80 \xc0\xaf\n";
    EXPECT_EQ(convert(line),
              "{\"schema\":1,\"type\":\"text\",\"role\":\"t\",\"text\":\"q\\\" b\\\\ \\t\\r\\u0001\\u007f "
              "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 bad:\\u00ff\\u00c3 \\u00ed\\u00a0\\u0080 \\u00c0\\u00af\"}\n");
}

TEST(JsonLine, NumbersFollowTheJsonGrammar)
{
    run_config = RunConfig{};
    struct Value {
        const char* text;
        const char* json;
    };
    // A trailing percent sign is dropped only behind a number: 12% gives 12, while % alone stays a
    // string. Near-numbers such as 05, 1. and 1e must be quoted, or the whole object would be
    // invalid JSON.
    const Value values[] = {
        {"0", "0"},         {"-1.50", "-1.50"},   {"1e5", "1e5"},      {"05", "\"05\""},
        {"1.", "\"1.\""},   {".5", "\".5\""},     {"+1", "\"+1\""},    {"nan", "null"},
        {"-nan", "null"},   {"inf", "null"},      {"-inf", "null"},    {"0x1F", "\"0x1F\""},
        {"12%", "12"},      {"%", "\"%\""},       {"", "\"\""},        {"1e", "\"1e\""},
    };
    for (const Value& v : values) {
        JsonLine j;
        json_begin(j, "values", 't', false);
        json_add_value(j, "k", v.text, std::strlen(v.text));
        json_end(j);
        std::string s(j.text, j.len);
        // The comma before the key and the brace after the value pin the whole value, so a
        // leftover character such as the % of 12% would not match.
        EXPECT_NE(s.find(std::string(",\"k\":") + v.json + "}"), std::string::npos) << v.text << " -> " << s;
    }
}

TEST(JsonLine, AnOverlongLineIsCutIntoAValidObject)
{
    run_config = RunConfig{};
    // Escaped, this needs 40000 bytes against the 8192 of the buffer.
    std::string line(20000, '"');  // each quote doubles when escaped
    JsonLine j;
    json_from_text(j, line.c_str(), line.size(), false);
    std::string s(j.text, j.len);
    ASSERT_LE(j.len, sizeof j.text - 1);
    // The 14 characters include the quote that closes the shortened text.
    EXPECT_EQ(s.substr(s.size() - 14), "\",\"cut\":true}\n");
    // Escapes are never split: the text before the closing quote is whole pairs.
    size_t open = s.find("\"text\":\"") + 8;
    size_t body = s.size() - 14 - open;
    // Each escaped quote takes two bytes, so an odd length would mean a backslash cut off from its
    // quote.
    EXPECT_EQ(body % 2, 0u);
    for (size_t i = open; i < open + body; i += 2) ASSERT_EQ(s.compare(i, 2, "\\\""), 0) << i;

    // Many pairs: the members that fit stay, the object still closes.
    std::string pairs;
    // Each member takes at least 210 bytes, as in ,"key0":"v...v", so sixty need more than 12600.
    for (int i = 0; i < 60; ++i) pairs += "key" + std::to_string(i) + "=" + std::string(200, 'v') + " ";
    pairs.pop_back();
    // Reuses the object left full and cut by the first half, so the conversion must start afresh.
    json_from_text(j, pairs.c_str(), pairs.size(), false);
    s.assign(j.text, j.len);
    EXPECT_EQ(s.substr(s.size() - 13), ",\"cut\":true}\n");
    EXPECT_NE(s.find("\"key0\":\"vvv"), std::string::npos);
}

TEST(JsonLine, BuiltObjects)
{
    run_config = RunConfig{};
    // Differs from nothing in the result: the role of a built object is the one handed to
    // json_begin.
    run_config.trans = 0;
    JsonLine j;
    json_begin(j, "error", 'r', false);
    json_add_string(j, "call", "bind", 4);
    json_add_int(j, "errno", -98);
    json_add_null(j, "none");
    json_end(j);
    EXPECT_EQ(without_time(j), R"({"schema":1,"type":"error","role":"r","call":"bind","errno":-98,"none":null})"
                               "\n");
    std::string s(j.text, j.len);
    // The other comparisons remove the time, so its place right after the type is checked here.
    // Ten digits of seconds hold while the clock reads 1000000000 to 9999999999.
    EXPECT_TRUE(std::regex_search(s, std::regex("^\\{\"schema\":1,\"type\":\"error\",\"time\":[0-9]{10}\\.[0-9]{6},")))
        << s;
}

}  // namespace
