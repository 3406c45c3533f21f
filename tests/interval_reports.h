// Reading interval report lines back strictly: every figure is scanned and
// printed again with the line's own format, so a wrong width, decimal or
// word makes the line fail. Shared by the interval report tests.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zarvel_test.h"

namespace reports {

struct Shape {
    bool loss = false;      // UDP loss information (drops and loss parts)
    bool total = false;     // -frunningtotal
    bool xmit = false;      // -fxmitstats
    bool pre = false;       // " Pre:" expected
    bool parse = false;     // -fparse
    std::string label{};    // "name: " of -I, or empty
};

struct Report {
    double mb = 0, sec = 0, mbps = 0;
    long long drop = 0, pkt = 0;
    double loss = 0;
    double tot_mb = 0, tot_sec = 0, tot_mbps = 0;
    long long tot_drop = 0, tot_pkt = 0;
    double tot_loss = 0;
    double tx_mb = 0, tx_tot_mb = 0, pre_mb = 0;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

// The piece at pos, scanned with `scan` (which ends in %n) and printed again
// with `print`, must equal the text it came from.
template <typename... T>
bool piece(const std::string& line, size_t& pos, const char* scan, const char* print, T*... v)
{
    int used = -1;
    if (std::sscanf(line.c_str() + pos, scan, v..., &used) != sizeof...(T) || used < 0) return false;
    char again[256];
    std::snprintf(again, sizeof again, print, *v...);
    if (line.compare(pos, static_cast<size_t>(used), again) != 0) return false;
    pos += static_cast<size_t>(used);
    return true;
}

inline bool loss_piece(const std::string& line, size_t& pos, const Shape& s, long long* drop,
                       long long* pkt, double* loss)
{
    if (s.parse) {
        return piece(line, pos, " drop=%lld pkt=%lld%n", " drop=%lld pkt=%lld", drop, pkt) &&
               piece(line, pos, " data_loss=%lf%n", " data_loss=%.5f", loss);
    }
    if (!piece(line, pos, " %lld / %lld ~drop/pkt%n", " %5lld / %5lld ~drop/pkt", drop, pkt)) return false;
    double v = 0;
    int used = -1;
    if (std::sscanf(line.c_str() + pos, " %lf ~%%loss%n", &v, &used) != 1 || used < 0) return false;
    bool small = v != 0 && v < 0.1;
    return piece(line, pos, " %lf ~%%loss%n", small ? " %7.5f ~%%loss" : " %5.2f ~%%loss", loss);
}
#pragma GCC diagnostic pop

// Parses one report line (without its line feed); false when any piece
// differs from its format.
inline bool parse_report(const std::string& line, const Shape& s, Report& r)
{
    size_t pos = 0;
    if (!s.label.empty()) {
        if (line.compare(0, s.label.size(), s.label) != 0) return false;
        pos = s.label.size();
    }
    bool ok = s.parse ? piece(line, pos, "megabytes=%lf real_sec=%lf rate_Mbps=%lf%n",
                              "megabytes=%.4f real_sec=%.2f rate_Mbps=%.4f", &r.mb, &r.sec, &r.mbps)
                      : piece(line, pos, "%lf MB / %lf sec = %lf Mbps%n", "%10.4f MB / %6.2f sec = %9.4f Mbps",
                              &r.mb, &r.sec, &r.mbps);
    if (!ok) return false;
    if (s.loss && !loss_piece(line, pos, s, &r.drop, &r.pkt, &r.loss)) return false;
    if (s.total) {
        ok = s.parse ? piece(line, pos, " total_megabytes=%lf total_real_sec=%lf total_rate_Mbps=%lf%n",
                             " total_megabytes=%.4f total_real_sec=%.2f total_rate_Mbps=%.4f", &r.tot_mb,
                             &r.tot_sec, &r.tot_mbps)
                     : piece(line, pos, " Tot: %lf MB / %lf sec = %lf Mbps%n",
                             " Tot: %10.4f MB / %6.2f sec = %9.4f Mbps", &r.tot_mb, &r.tot_sec, &r.tot_mbps);
        if (!ok) return false;
        if (s.loss && !loss_piece(line, pos, s, &r.tot_drop, &r.tot_pkt, &r.tot_loss)) return false;
    }
    if (s.loss && s.xmit) {
        ok = s.parse ? piece(line, pos, " tx_megabytes=%lf%n", " tx_megabytes=%.4f", &r.tx_mb)
                     : piece(line, pos, " Trans: %lf MB%n", " Trans: %10.4f MB", &r.tx_mb);
        if (!ok) return false;
        if (s.total) {
            ok = s.parse ? piece(line, pos, " tx_total_megabytes=%lf%n", " tx_total_megabytes=%.4f", &r.tx_tot_mb)
                         : piece(line, pos, " Tot: %lf MB%n", " Tot: %10.4f MB", &r.tx_tot_mb);
            if (!ok) return false;
        }
    }
    if (s.pre && !piece(line, pos, " Pre: %lf MB%n", " Pre: %.4f MB", &r.pre_mb)) return false;
    return pos == line.size();
}

// The lines of out up to its first empty line (the reports a client shows
// before its brief line).
inline std::vector<std::string> lines_before_blank(const std::string& out)
{
    std::vector<std::string> lines;
    for (const std::string& l : zt::lines(out)) {
        if (l.empty()) break;
        lines.push_back(l);
    }
    return lines;
}

// One row of the real client/server runs: the client's options and the
// shape of the report lines it must show.
struct Row {
    const char* name;
    std::vector<std::string> options;  // besides -i 1 -T 3 and the ports
    Shape shape;
};

inline void PrintTo(const Row& k, std::ostream* os) { *os << k.name; }

// A client with `options` (ports and host added) against a one-shot server
// with server_options on loopback; both must end with status 0. Returns the
// client's result.
inline zt::Result run_against_oneshot(const std::vector<std::string>& options,
                                      const std::vector<std::string>& server_options = {})
{
    int p = zt::port_block(2);
    std::string P = std::to_string(p), d = std::to_string(p + 1);
    std::vector<std::string> server_args = {"-1", "-P", P, "-p", d};
    server_args.insert(server_args.end(), server_options.begin(), server_options.end());
    zt::Proc server = zt::start(server_args);
    if (!zt::wait_listen(p, 5000)) {
        ADD_FAILURE() << "server did not listen: " << zt::stop(server);
        return {};
    }
    std::vector<std::string> args = {"-P", P, "-p", d};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("127.0.0.1");
    zt::Result c = zt::run(args, 30000);
    zt::Result s = zt::wait(server, 10000);
    EXPECT_TRUE(c.exited && c.status == 0) << c;
    EXPECT_TRUE(s.exited && s.status == 0) << s;
    return c;
}

// A client with -i 1 -T 3 against a one-shot server on loopback: two or
// three report lines before the blank line, each read back strictly; the
// running total ends at the sum of the intervals. Returns the reports (and
// the client's output in *client_out when given).
inline std::vector<Report> check_row(const Row& k, std::string* client_out = nullptr)
{
    std::vector<std::string> options = {"-i", "1", "-T", "3"};
    options.insert(options.end(), k.options.begin(), k.options.end());
    zt::Result c = run_against_oneshot(options);
    if (client_out) *client_out = c.out;
    std::vector<std::string> lines = lines_before_blank(c.out);
    EXPECT_GE(lines.size(), 2u) << c;
    EXPECT_LE(lines.size(), 3u) << c;
    std::vector<Report> got;
    double sum = 0;
    for (const std::string& l : lines) {
        Report r;
        EXPECT_TRUE(parse_report(l, k.shape, r)) << "not a report of this shape: [" << l << "]\n" << c;
        EXPECT_GT(r.sec, 0.5) << l;
        EXPECT_LT(r.sec, 1.5) << l;
        EXPECT_GT(r.mb, 0) << l;
        sum += r.mb;
        got.push_back(r);
    }
    if (k.shape.total && !got.empty()) {
        EXPECT_NEAR(got.back().tot_mb, sum, 0.00005 * static_cast<double>(got.size() + 1)) << c;
        for (size_t i = 1; i < got.size(); ++i) EXPECT_GT(got[i].tot_sec, got[i - 1].tot_sec) << c;
    }
    // The brief line follows the blank line.
    EXPECT_NE(c.out.find("\n\n" + k.shape.label), std::string::npos) << c;
    return got;
}

}  // namespace reports
