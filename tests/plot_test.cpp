// zarvel-plot: the series it reads from recorded interval reports, plain and
// key=value, with the lines of a whole run around them; the title, rate unit
// and time range it draws them with; the pictures it draws with gnuplot; and
// its refusal of input without complete reports.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "install_tree.h"
#include "interval_reports.h"
#include "zarvel_test.h"

namespace {

const std::string plot_script = std::string(ZARVEL_SOURCE_DIR) + "/tools/zarvel-plot";

// A TCP receiver with -Ialpha -frunningtotal, relayed by the client, with
// the header lines and the brief line around the reports.
const char tcp_plain[] =
    "zarvel-r: buflen=65536, nstream=1, port=5001 tcp\n"
    "zarvel-r: interval reporting every 1.00 second\n"
    "alpha:     1.1921 MB /   1.00 sec =   10.0000 Mbps Tot:     1.1921 MB /   1.00 sec =   10.0000 Mbps\n"
    "alpha:     1.1921 MB /   1.00 sec =   10.0000 Mbps Tot:     2.3842 MB /   2.00 sec =   10.0000 Mbps\n"
    "alpha:     1.1921 MB /   1.00 sec =   10.0000 Mbps Tot:     3.5763 MB /   3.00 sec =   10.0000 Mbps\n"
    "\n"
    "alpha:     3.5763 MB /   3.00 sec =   10.0000 Mbps 12 %TX 35 %RX\n";

// A UDP receiver with -fxmitstats; the last, shorter interval also with
// -frunningtotal.
const char udp_plain[] =
    "    0.1172 MB /   1.00 sec =    0.9830 Mbps     0 /    15 ~drop/pkt  0.00 ~%loss Trans:     0.1172 MB\n"
    "    0.1094 MB /   1.00 sec =    0.9175 Mbps     1 /    15 ~drop/pkt  6.67 ~%loss Trans:     0.1172 MB\n"
    "    0.1171 MB /   1.00 sec =    0.9822 Mbps     0 /    15 ~drop/pkt 0.08330 ~%loss Trans:     0.1172 MB\n"
    "    0.0625 MB /   0.50 sec =    1.0486 Mbps     0 /     8 ~drop/pkt  0.00 ~%loss Tot:     0.4062 MB /"
    "   3.50 sec =    0.9736 Mbps     1 /    53 ~drop/pkt  1.88 ~%loss Trans:     0.0625 MB Tot:     0.4141 MB\n"
    "\n"
    "    0.4062 MB /   3.50 sec =    0.9736 Mbps 1 %TX 0 %RX 1 / 53 drop/pkt 1.88 %loss Trans: 0.4141 MB\n";

const char udp_parse[] =
    "zarvel-r: buflen=8192 nstream=1 port=5001 mode=udp\n"
    "zarvel-r: reporting_interval=1.00\n"
    "megabytes=0.1172 real_sec=1.00 rate_Mbps=0.9830 drop=0 pkt=15 data_loss=0.00000 tx_megabytes=0.1172\n"
    "megabytes=0.1094 real_sec=1.00 rate_Mbps=0.9175 drop=1 pkt=15 data_loss=6.66667 tx_megabytes=0.1172\n"
    "megabytes=0.1171 real_sec=1.00 rate_Mbps=0.9822 drop=0 pkt=15 data_loss=0.08330 tx_megabytes=0.1172\n"
    "megabytes=0.0625 real_sec=0.50 rate_Mbps=1.0486 drop=0 pkt=8 data_loss=0.00000 total_megabytes=0.4062"
    " total_real_sec=3.50 total_rate_Mbps=0.9736 drop=1 pkt=53 data_loss=1.88000 tx_megabytes=0.0625"
    " tx_total_megabytes=0.4141\n"
    "zarvel-r: megabytes=0.4062 cpu_seconds=0.00 KB_per_cpu_second=149882.90\n"
    "megabytes=0.4062 real_seconds=3.50 rate_Mbps=0.9736 tx_cpu=1 rx_cpu=0 drop=1 pkt=53 data_loss=1.88000\n";

const char columns[] = "# time_s rx_Mbps tx_Mbps loss_pct\n";

// What -d prints before the series: the title, the unit of the rate axis
// and the time range of the picture.
std::string data_head(const std::string& title, const char* unit, const char* end)
{
    return "# title: " + title + "\n# unit: " + unit + "\n# xrange: 0 " + end + "\n";
}

std::string write_temp(const std::string& text)
{
    char path[] = "/tmp/zarvel-plot-test-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "";
    zt::write_all(fd, text);
    close(fd);
    return path;
}

zt::Result plot(std::vector<std::string> args, const std::string& input)
{
    return zt::run_cmd([&] {
        std::vector<std::string> argv = {plot_script};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }(), 30000, {.stdin_data = input});
}

struct SeriesCase {
    const char* name;
    const char* input;
    bool from_file;  // a file argument instead of standard input
    const char* unit;
    const char* end;  // of the time axis
    const char* rows;
};

void PrintTo(const SeriesCase& c, std::ostream* os) { *os << c.name; }

class Series : public ::testing::TestWithParam<SeriesCase> {};

TEST_P(Series, PrintsTimeRatesAndLoss)
{
    const SeriesCase& c = GetParam();
    std::string file;
    zt::Result r;
    if (c.from_file) {
        file = write_temp(c.input);
        ASSERT_FALSE(file.empty());
        r = plot({"-d", file}, "");
        unlink(file.c_str());
    } else {
        r = plot({"-d"}, c.input);
    }
    EXPECT_TRUE(r.exited && r.status == 0) << r;
    std::string title = c.from_file ? file : "standard input";
    EXPECT_EQ(r.out, data_head(title, c.unit, c.end) + columns + c.rows);
    EXPECT_EQ(r.err, "");
}

// Time: the sum of the interval seconds. Transmitted Mbps: the Trans:
// megabytes over the interval's seconds. Loss: as printed.
INSTANTIATE_TEST_SUITE_P(
    Recorded, Series,
    ::testing::Values(SeriesCase{"TcpPlainWithIdentAndTotals", tcp_plain, false, "Mbit/s", "3.00",
                                 "1.00 10.0000 - -\n2.00 10.0000 - -\n3.00 10.0000 - -\n"},
                      SeriesCase{"UdpPlainFromFile", udp_plain, true, "Mbit/s", "3.50",
                                 "1.00 0.9830 0.9831 0.00\n2.00 0.9175 0.9831 6.67\n"
                                 "3.00 0.9822 0.9831 0.08330\n3.50 1.0486 1.0486 0.00\n"},
                      SeriesCase{"UdpParse", udp_parse, false, "Mbit/s", "3.50",
                                 "1.00 0.9830 0.9831 0.00000\n2.00 0.9175 0.9831 6.66667\n"
                                 "3.00 0.9822 0.9831 0.08330\n3.50 1.0486 1.0486 0.00000\n"},
                      // --omit: the omitted seconds are drawn like the others.
                      SeriesCase{"OmittedMarks",
                                 "    1.0000 MB /   0.50 sec =   16.7772 Mbps (omitted)\n"
                                 "megabytes=1.0000 real_sec=0.50 rate_Mbps=16.7772 omitted=0\n",
                                 false, "Mbit/s", "1.00", "0.50 16.7772 - -\n1.00 16.7772 - -\n"},
                      // --timestamps: the stamp before a line, or its time= key.
                      SeriesCase{"Timestamped",
                                 "2026-12-25T07:05:45.123+00:00 zarvel-r: buflen=65536, nstream=1, port=5001 tcp\n"
                                 "2026-12-25T07:05:45.623-05:30     1.0000 MB /   0.50 sec =   16.7772 Mbps\n"
                                 "2026-12-25T07:05:46.123+00:00 \n"
                                 "time=2026-12-25T07:05:46.123+00:00 megabytes=1.0000 real_sec=0.50"
                                 " rate_Mbps=16.7772\n"
                                 "2026-12-25T07:05:46.124+00:00     2.0000 MB /   1.00 sec ="
                                 "   16.7772 Mbps 12 %TX 35 %RX\n",
                                 false, "Mbit/s", "1.00", "0.50 16.7772 - -\n1.00 16.7772 - -\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The rate axis is in Gbit/s once the largest rate, received or
// transmitted, reaches 1000 Mbps; the time axis ends at the last report.
// The title: -t, else a "$ zarvel ..." or "# zarvel ..." line of the input.
struct HeadCase {
    const char* name;
    std::vector<std::string> args;
    const char* input;
    const char* head;
};

void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }

class Head : public ::testing::TestWithParam<HeadCase> {};

TEST_P(Head, TitleUnitAndRange)
{
    const HeadCase& c = GetParam();
    std::vector<std::string> args = c.args;
    args.push_back("-d");
    zt::Result r = plot(args, c.input);
    EXPECT_TRUE(r.exited && r.status == 0) << r;
    EXPECT_EQ(r.out.substr(0, r.out.find(columns)), c.head) << r;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Head,
    ::testing::Values(
        HeadCase{"JustBelowAGigabit", {},
                 "  100.0000 MB /   1.00 sec =  838.8608 Mbps\n  119.2092 MB /   1.00 sec =  999.9999 Mbps\n",
                 "# title: standard input\n# unit: Mbit/s\n# xrange: 0 2.00\n"},
        HeadCase{"AGigabitReceived", {},
                 "  100.0000 MB /   1.00 sec =  838.8608 Mbps\n  119.2093 MB /   1.00 sec = 1000.0000 Mbps\n",
                 "# title: standard input\n# unit: Gbit/s\n# xrange: 0 2.00\n"},
        HeadCase{"AGigabitTransmitted", {},
                 "    0.1172 MB /   0.25 sec =    3.9322 Mbps     0 /    15 ~drop/pkt  0.00 ~%loss Trans:"
                 "    30.0000 MB\n    0.1172 MB /   0.25 sec =    3.9322 Mbps     0 /    15 ~drop/pkt  0.00"
                 " ~%loss Trans:     0.1172 MB\n",
                 "# title: standard input\n# unit: Gbit/s\n# xrange: 0 0.50\n"},
        HeadCase{"CommandLineInTheInput", {},
                 "$ zarvel -u -i 0.5 -T 1 host.example\n    0.0586 MB /   0.50 sec =    0.9830 Mbps\n"
                 "    0.0586 MB /   0.50 sec =    0.9830 Mbps\n",
                 "# title: zarvel -u -i 0.5 -T 1 host.example\n# unit: Mbit/s\n# xrange: 0 1.00\n"},
        HeadCase{"TitleOptionWins", {"-t", "my run"},
                 "# zarvel -i1 host.example\n    1.1921 MB /   1.00 sec =   10.0000 Mbps\n"
                 "    1.1921 MB /   1.00 sec =   10.0000 Mbps\n",
                 "# title: my run\n# unit: Mbit/s\n# xrange: 0 2.00\n"},
        HeadCase{"OneReportIsABar", {"-tone"}, "    1.1921 MB /   3.00 sec =   10.0000 Mbps\n",
                 "# title: one\n# unit: Mbit/s\n# xrange: 0 3.00\n# one report: drawn as a bar from 0 to 3.00 s\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Piped straight from a run, the title is the command line of the zarvel
// writing into the pipe.
TEST(Plot, TitleIsTheCommandLineOfThePipedRun)
{
    int p = zt::port_block(2);
    std::string P = std::to_string(p), d = std::to_string(p + 1);
    zt::Proc server = zt::start({"-1", "-P", P, "-p", d});
    ASSERT_TRUE(zt::wait_listen(p, 5000)) << zt::stop(server);
    std::string client = std::string(zt::zarvel_bin()) + " -P " + P + " -p " + d + " -i 0.5 -T 1 127.0.0.1";
    zt::Result r = zt::run_cmd({"sh", "-c", client + " | " + plot_script + " -d"}, 30000);
    zt::wait(server, 10000);
    EXPECT_TRUE(r.exited && r.status == 0) << r;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
              "# title: zarvel -P " + P + " -p " + d + " -i 0.5 -T 1 127.0.0.1\n")
        << r;
}

bool starts_with_file(const std::string& path, const std::string& magic)
{
    std::ifstream f(path, std::ios::binary);
    std::string head(magic.size(), '\0');
    f.read(head.data(), static_cast<std::streamsize>(head.size()));
    return f.good() && head == magic;
}

TEST(Plot, DrawsPngAndSvg)
{
    if (access("/usr/bin/gnuplot", X_OK) != 0) GTEST_SKIP() << "gnuplot is not installed (gnuplot-nox, scripts/setup.sh)";
    char dir[] = "/tmp/zarvel-plot-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string png = std::string(dir) + "/run.png";
    const std::string svg = std::string(dir) + "/run.svg";

    zt::Result r = plot({"-o", png, "-t", "loopback UDP"}, udp_plain);
    EXPECT_TRUE(r.exited && r.status == 0) << r;
    EXPECT_TRUE(starts_with_file(png, "\x89PNG\r\n\x1a\n")) << "no PNG image in " << png;
    r = plot({"-o" + svg}, tcp_plain);
    EXPECT_TRUE(r.exited && r.status == 0) << r;
    EXPECT_NE(zt::run_cmd({"grep", "-c", "<svg", svg}).out, "0\n");
    // The default title and the unit on the axis, as drawn.
    std::string text = inst::read_text(svg);
    EXPECT_NE(text.find(">standard input<"), std::string::npos) << text.substr(0, 4000);
    EXPECT_NE(text.find(">rate (Mbit/s)<"), std::string::npos);
    // A single report is drawn too (as a bar with its figure).
    r = plot({"-o", svg}, "    1.1921 MB /   3.00 sec =   10.0000 Mbps\n");
    EXPECT_TRUE(r.exited && r.status == 0) << r;
    EXPECT_NE(inst::read_text(svg).find("10.0000 Mbit/s over 3.00 s (one report)"), std::string::npos);

    unlink(png.c_str());
    unlink(svg.c_str());
    rmdir(dir);
}

// The reports of real loopback runs (a receiving client's own, and a
// server's that the transmitting client relays, plain and key=value): one
// row per report, the summed seconds as time, the printed Mbps as rate.
TEST(Plot, ReadsTheReportsOfRealRuns)
{
    using reports::Shape;
    for (const reports::Row& k :
         {reports::Row{"receive_plain", {"-r", "-frunningtotal", "-I", "beta"},
                       Shape{false, true, false, false, false, "beta: "}},
          reports::Row{"transmit_parse", {"-fparse"}, Shape{false, false, false, false, true, ""}}}) {
        std::string out;
        std::vector<reports::Report> got = reports::check_row(k, &out);
        ASSERT_FALSE(got.empty()) << k.name;
        zt::Result r = plot({"-d"}, out);
        ASSERT_TRUE(r.exited && r.status == 0) << k.name << "\n" << r;
        std::string rows = columns;
        double t = 0, max = 0;
        char row[128];
        for (const reports::Report& rep : got) {
            t += rep.sec;
            max = std::max(max, rep.mbps);
            std::snprintf(row, sizeof row, "%.2f %.4f - -\n", t, rep.mbps);
            rows += row;
        }
        std::snprintf(row, sizeof row, "%.2f", t);
        EXPECT_EQ(r.out, data_head("standard input", max >= 1000 ? "Gbit/s" : "Mbit/s", row) + rows)
            << k.name << "\n" << out;
    }
}

struct BadCase {
    const char* name;
    std::vector<std::string> args;
    const char* input;
    const char* message;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadInput : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadInput, SaysWhyAndExitsOne)
{
    const BadCase& c = GetParam();
    char dir[] = "/tmp/zarvel-plot-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::vector<std::string> args = c.args;
    for (std::string& a : args)
        if (a == "OUT") a = std::string(dir) + "/run.png";
    zt::Result r = plot(args, c.input);
    EXPECT_TRUE(r.exited && r.status == 1) << r;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r;
    EXPECT_EQ(r.out, "");
    // No picture is left behind.
    EXPECT_NE(access((std::string(dir) + "/run.png").c_str(), F_OK), 0);
    rmdir(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Refused, BadInput,
    ::testing::Values(
        BadCase{"NoReportLines", {"-o", "OUT"}, "zarvel-r: buflen=65536, nstream=1, port=5001 tcp\n",
                "zarvel-plot: -: no interval report lines (run zarvel with -i)"},
        BadCase{"EmptyInput", {"-d"}, "", "no interval report lines"},
        BadCase{"TruncatedPlainLine", {"-o", "OUT"},
                "    1.1921 MB /   1.00 sec =   10.0000 Mbps\n    1.1921 MB /   1.0",
                "zarvel-plot: -:2: not a complete interval report:     1.1921 MB /   1.0"},
        BadCase{"TruncatedUdpTail", {"-d"},
                "    0.1172 MB /   1.00 sec =    0.9830 Mbps     0 /    15 ~drop/pkt  0.0\n",
                "-:1: not a complete interval report"},
        BadCase{"TruncatedParseLine", {"-d"}, "megabytes=1.1921 real_sec=1.00 rate_Mb\n",
                "-:1: not a complete interval report"},
        // --bidir: the two directions are two series, not one run.
        BadCase{"TwoDirections", {"-o", "OUT"},
                "rx:  1372.1874 MB /   1.00 sec = 11509.3385 Mbps\n"
                "tx:   956.0624 MB /   1.00 sec = 8018.2210 Mbps\n",
                "zarvel-plot: -:2: reports of two series, \"rx:\" and \"tx:\" (as --bidir writes them)"},
        BadCase{"NoOutputFile", {}, tcp_plain, "no output file"},
        BadCase{"UnknownImageKind", {"-o", "run.gif"}, tcp_plain, "must end in .png or .svg"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
