// The relay of the server's lines on a client transmitter: phase 1 on a
// non-blocking descriptor 0, phase 2 up to "DONE", through a real socket
// standing in for the control connection.
#include "control/relay.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>

#include "config/run_config.h"
#include "control/line_reader.h"

namespace {

// Descriptor 0 is one end of a socket pair (the test writes the server's
// lines into the other end); standard output is captured in a file.
class Relay : public ::testing::Test {
protected:
    // Set to -1 once a test has closed this end itself. TearDown's close(-1) then only fails,
    // where a stale number could close a descriptor opened since.
    int server = -1;
    int saved_in = -1;
    int saved_out = -1;
    FILE* capture = nullptr;

    // Every test starts from a fresh run_config, because the relay reads its settings from that
    // global and writes got_done, intr and do_poll back into it.
    void SetUp() override
    {
        run_config = RunConfig{};
        run_config.clientserver = 1;
        run_config.client = 1;
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        server = sv[1];
        saved_in = dup(0);
        // Once sv[0] is closed below, descriptor 0 is the only handle on the client's end of the
        // pair.
        dup2(sv[0], 0);
        close(sv[0]);
        ctl_reader_reset();
        // Phase 1 reads until nothing is left. The server end stays open in nearly all these
        // tests, so a blocking descriptor would make relay_server_lines wait forever.
        fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);

        // Text the test runner still has buffered must leave before descriptor 1 is switched, or
        // it would land in the capture file and in shown().
        fflush(stdout);
        saved_out = dup(1);
        capture = tmpfile();
        dup2(fileno(capture), 1);
    }

    // The flush comes first so that relayed text still in the stdio buffer goes to the capture
    // file and not to the restored output. Putting the saved descriptor back on 0 also closes the
    // client's end of the pair.
    void TearDown() override
    {
        fflush(stdout);
        dup2(saved_out, 1);
        close(saved_out);
        fclose(capture);
        dup2(saved_in, 0);
        close(saved_in);
        close(server);
        ctl_reader_reset();
    }

    // The ASSERT returns from this helper only: after a failed write the test body goes on and
    // fails again on its own checks.
    void send(const std::string& s) { ASSERT_EQ(write(server, s.data(), s.size()), (ssize_t)s.size()); }

    // What the relay has written to standard output so far.
    std::string shown()
    {
        fflush(stdout);
        std::string out;
        char chunk[4096];
        // The capture stream and descriptor 1 share one file offset. Reading up to the end puts it
        // back behind the last byte, so later output is appended and a second call returns
        // everything since SetUp, not just the new part.
        rewind(capture);
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, capture)) > 0) out.append(chunk, n);
        return out;
    }

    // The next line the reader hands out (what phase 3 would get).
    std::string next_line()
    {
        char line[512];
        int n = ctl_read_line(line, sizeof line);
        // End of file and a read error, which includes "nothing available" on the non-blocking
        // descriptor, both come back as an empty string.
        return n > 0 ? std::string(line, n) : std::string();
    }
};

// One row of a relay table: the settings, the server's bytes and the exact text expected on
// standard output. The name becomes part of the test's name, so it must be unique in its table and
// hold only letters, digits and underscores.
struct Case {
    const char* name;
    const char* ident;
    // 1 is brief mode, 0 verbose; -1 shows both kinds of output and is relayed like verbose.
    int brief;
    const char* in;
    const char* out;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failure messages
// instead of the bytes of the struct.
void PrintTo(const Case& k, std::ostream* os)
{
    *os << k.name;
}

// Phase 1 relay rules: identifier forms and the brief-mode filter of the
// receiving server's own lines.
const Case phase1_cases[] = {
    {"plain_lines_unchanged", "", 1,
     "    1.0000 MB /   1.00 sec =    8.3886 Mbps\n"
     "zarvel-r: accept from 127.0.0.1\n"
     "zarvel-r: Warning: receive window size 1 < requested window size 2\n",
     "    1.0000 MB /   1.00 sec =    8.3886 Mbps\n"
     "zarvel-r: Warning: receive window size 1 < requested window size 2\n"},
    {"ident_inserted_brief", "-alpha", 1,
     "    1.0000 MB /   1.00 sec =    8.3886 Mbps\n"
     "zarvel-r: socket\n"
     "zarvel-r: Warning: w\n"
     "zarvel-r: v5.5.5: Error: bind: Address in use\n"
     "zarvel-r: Debug: d\n"
     "errno=98\n",
     "alpha:     1.0000 MB /   1.00 sec =    8.3886 Mbps\n"
     "zarvel-r-alpha: Warning: w\n"
     "zarvel-r-alpha: v5.5.5: Error: bind: Address in use\n"
     "zarvel-r-alpha: Debug: d\n"
     "alpha: errno=98\n"},
    {"verbose_shows_all", "-alpha", 0,
     "zarvel-r: accept from 127.0.0.1\n"
     "zarvel-t: not the receiver\n",
     "zarvel-r-alpha: accept from 127.0.0.1\n"
     "alpha: zarvel-t: not the receiver\n"},
    {"both_levels", "-x", -1, "zarvel-r: socket\n", "zarvel-r-x: socket\n"},
};

class RelayPhase1 : public Relay, public ::testing::WithParamInterface<Case> {};

// With the identifier "-alpha" a "zarvel-r" line becomes "zarvel-r-alpha: ...", while other lines,
// "zarvel-t" included, get "alpha: " in front, without the dash. The brief filter touches
// "zarvel-r" lines only, which is why "errno=98" passes.
TEST_P(RelayPhase1, RelaysByTheRules)
{
    const Case& k = GetParam();
    std::snprintf(run_config.ident, sizeof run_config.ident, "%s", k.ident);
    run_config.brief = k.brief;
    // Set beforehand so that the last check can tell that ordinary lines leave polling on; a
    // "DONE" line would clear it.
    run_config.do_poll = 1;
    send(k.in);
    // The server end is still open, so the call returns because no more data is waiting, not
    // because of end of file.
    relay_server_lines();
    EXPECT_EQ(shown(), k.out);
    EXPECT_EQ(run_config.got_done, 0);
    EXPECT_EQ(run_config.intr, 0);
    EXPECT_EQ(run_config.do_poll, 1);
}

INSTANTIATE_TEST_SUITE_P(Lines, RelayPhase1, ::testing::ValuesIn(phase1_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Relay, Phase1DoneStopsTransmissionAndIsNotShown)
{
    run_config.do_poll = 1;
    run_config.format = FMT_DEBUGPOLL;
    // All three lines arrive in one write, so the relay has to stop at "DONE" even though more
    // input is already there. The debug format adds the "got DONE" message.
    send("    1.0000 MB /   1.00 sec =    8.3886 Mbps\nDONE\nzarvel-r: final line\n");
    relay_server_lines();
    EXPECT_EQ(shown(), "    1.0000 MB /   1.00 sec =    8.3886 Mbps\ngot DONE\n");
    EXPECT_EQ(run_config.got_done, 1);
    EXPECT_EQ(run_config.intr, 1);
    EXPECT_EQ(run_config.do_poll, 0);
    // The line after DONE is left for the collection of the final lines.
    EXPECT_EQ(next_line(), "zarvel-r: final line\n");
}

// Only the first four characters are compared, so "DONEXYZ" ends the interval output as well and
// is not shown.
TEST_F(Relay, Phase1DoneMatchesOnFourCharacters)
{
    send("DONEXYZ\n");
    relay_server_lines();
    EXPECT_EQ(shown(), "");
    EXPECT_EQ(run_config.got_done, 1);
}

TEST_F(Relay, Phase1RelaysAPartialLineOnlyWhenWhole)
{
    std::snprintf(run_config.ident, sizeof run_config.ident, "-alpha");
    // Without its newline the text is held back: this call shows nothing, and the label appears
    // once, when the line is complete.
    send("    1.0000 MB /");
    relay_server_lines();
    EXPECT_EQ(shown(), "");
    // Completes the first line and starts the next. The third send joins "    2.0" and "000 MB /"
    // into "    2.0000 MB /".
    send("   1.00 sec =    8.3886 Mbps\n    2.0");
    relay_server_lines();
    EXPECT_EQ(shown(), "alpha:     1.0000 MB /   1.00 sec =    8.3886 Mbps\n");
    send("000 MB /   1.00 sec =   16.7772 Mbps\n");
    relay_server_lines();
    EXPECT_EQ(shown(),
              "alpha:     1.0000 MB /   1.00 sec =    8.3886 Mbps\n"
              "alpha:     2.0000 MB /   1.00 sec =   16.7772 Mbps\n");
}

TEST_F(Relay, Phase1LongLineComesInPieces)
{
    std::snprintf(run_config.ident, sizeof run_config.ident, "-a");
    std::string longline(300, 'x');
    send(longline + "\n");
    relay_server_lines();
    // A line is taken in pieces of at most 257 characters, and each piece is labelled like a line:
    // 300 characters give 257 and 43, with the newline behind the second piece only.
    EXPECT_EQ(shown(), "a: " + std::string(257, 'x') + "a: " + std::string(43, 'x') + "\n");
}

TEST_F(Relay, Phase1StopsAtEndOfConnection)
{
    send("    1.0000 MB /   1.00 sec =    8.3886 Mbps\n");
    // The line already sent stays readable after the close; the end of file follows it and must
    // not count as "DONE".
    close(server);
    server = -1;
    relay_server_lines();
    EXPECT_EQ(shown(), "    1.0000 MB /   1.00 sec =    8.3886 Mbps\n");
    EXPECT_EQ(run_config.got_done, 0);
}

// Brief mode is stricter here than in phase 1: the warning is dropped too, and a line needs both
// the MB and the sec part to count as a report. In verbose mode a "zarvel-r" line gets the label
// in front, "alpha: zarvel-r: ...", with nothing inserted behind the prefix.
const Case phase2_cases[] = {
    {"brief_keeps_reports_only", "-alpha", 1,
     "    1.0000 MB /   1.00 sec =    8.3886 Mbps\n"
     "zarvel-r: Warning: w\n"
     "other\n"
     "DONE\n",
     "alpha:     1.0000 MB /   1.00 sec =    8.3886 Mbps\n"},
    {"verbose_keeps_all", "-alpha", 0,
     "    1.0000 MB /   1.00 sec =    8.3886 Mbps\n"
     "zarvel-r: Warning: w\n"
     "DONE\n",
     "alpha:     1.0000 MB /   1.00 sec =    8.3886 Mbps\n"
     "alpha: zarvel-r: Warning: w\n"},
    {"no_ident", "", 1, "  1.0 MB / 2.00 sec = 4.1 Mbps\nDONE\n", "  1.0 MB / 2.00 sec = 4.1 Mbps\n"},
    {"needs_both_pieces", "", 1, " MB / only\n sec = only\nDONE\n", ""},
};

class RelayPhase2 : public Relay, public ::testing::WithParamInterface<Case> {};

TEST_P(RelayPhase2, RelaysIntervalReportsUpToDone)
{
    const Case& k = GetParam();
    std::snprintf(run_config.ident, sizeof run_config.ident, "%s", k.ident);
    run_config.brief = k.brief;
    // Each script contains "DONE", and needs it: the server end stays open, so phase 2 would
    // otherwise block. The line behind it must still be unread afterwards.
    send(std::string(k.in) + "zarvel-r: after done\n");
    relay_rest();
    EXPECT_EQ(shown(), k.out);
    EXPECT_EQ(next_line(), "zarvel-r: after done\n");
}

INSTANTIATE_TEST_SUITE_P(Lines, RelayPhase2, ::testing::ValuesIn(phase2_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Relay, Phase2WaitsInBlockingModeAndEndsAtEof)
{
    run_config.format = FMT_DEBUGPOLL;
    send("    1.0000 MB /   1.00 sec =    8.3886 Mbps\n");
    // The rest arrives later from another process: phase 2 must block for it.
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    // The child leaves through _exit, so it neither flushes the stdio buffers it inherited nor
    // runs the rest of the test program.
    if (writer == 0) {
        usleep(200000);
        const char rest[] = "    2.0000 MB /   1.00 sec =   16.7772 Mbps\n";
        if (write(server, rest, sizeof rest - 1) < 0) _exit(1);
        _exit(0);
    }
    // The child must hold the last handle on the server end. If this copy stayed open, its exit
    // would bring no end of file and relay_rest would never return.
    close(server);
    server = -1;
    relay_rest();
    int status = 0;
    waitpid(writer, &status, 0);
    // Phase 2 itself has to clear the flag that SetUp put on descriptor 0; otherwise the 200 ms
    // gap would end the relay after the first report.
    EXPECT_EQ(fcntl(0, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(shown(),
              "getting rest of server output\n"
              "    1.0000 MB /   1.00 sec =    8.3886 Mbps\n"
              "    2.0000 MB /   1.00 sec =   16.7772 Mbps\n");
}

// With -fparse the reports come in their key=value form: phase 2 shows
// them in brief mode as it shows the plain ones; the final results' parse
// line (real_seconds=) is no report.
TEST_F(Relay, Phase2KeepsParseFormReports)
{
    // In the parse form the plain report in the script is no longer recognised and is dropped in
    // brief mode.
    run_config.format = FMT_PARSE;
    send("megabytes=1.0000 real_sec=0.50 rate_Mbps=16.7772\n"
         "megabytes=1.0000 real_sec=0.50 rate_Mbps=16.7772 total_megabytes=2.0000 total_real_sec=1.00 "
         "total_rate_Mbps=16.7772\n"
         "zarvel-r: megabytes=2.0000 real_seconds=1.00 rate_KBps=2048.00 rate_Mbps=16.7772\n"
         "    1.0000 MB /   1.00 sec =    8.3886 Mbps\n"
         "DONE\n");
    relay_rest();
    EXPECT_EQ(shown(),
              "megabytes=1.0000 real_sec=0.50 rate_Mbps=16.7772\n"
              "megabytes=1.0000 real_sec=0.50 rate_Mbps=16.7772 total_megabytes=2.0000 total_real_sec=1.00 "
              "total_rate_Mbps=16.7772\n");
}

// Phase 2 words its message "got DONE 2", so debug output shows which phase saw the end.
TEST_F(Relay, Phase2DebugpollReportsDone)
{
    run_config.format = FMT_DEBUGPOLL;
    send("DONE\n");
    relay_rest();
    EXPECT_EQ(shown(), "getting rest of server output\ngot DONE 2\n");
}

}  // namespace
