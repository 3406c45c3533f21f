// -s end to end in classic mode: zarvel -r -s > out and zarvel -s host < in
// move files of random bytes unchanged, whatever their size, through
// several streams, and through a slow reader that makes the transfer
// outlast the time limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "brief_line.h"
#include "zarvel_test.h"

namespace {

using Args = std::vector<std::string>;

std::string random_bytes(size_t n, uint32_t seed)
{
    std::string s(n, '\0');
    uint32_t x = seed;
    for (auto& ch : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        ch = static_cast<char>(x >> 7);
    }
    return s;
}

std::string temp_path(const char* what)
{
    return "/tmp/zarvel-stdin-test-" + std::to_string(getpid()) + "-" + what;
}

void write_file(const std::string& path, const std::string& data)
{
    std::ofstream(path, std::ios::binary) << data;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Megabytes of the classic brief line of role "TX" or "RX"; -1 when there is none.
double brief_mb(const std::string& text, const char* role)
{
    zt::Brief b = zt::find_classic_brief(text, role);
    return b.found ? b.mb : -1;
}

struct SizeCase {
    const char* name;
    size_t size;
    Args extra;  // both sides
};

class StdinCopy : public ::testing::TestWithParam<SizeCase> {};

// The receiver's brief line goes to standard error: its standard output
// carries the data alone.
TEST_P(StdinCopy, FileArrivesUnchanged)
{
    const SizeCase& sc = GetParam();
    const std::string data = random_bytes(sc.size, static_cast<uint32_t>(sc.size) | 1);
    std::string in = temp_path("in"), out = temp_path("out");
    write_file(in, data);
    int base = zt::port_block(4);
    Args ports = {"-P", std::to_string(base), "-p", std::to_string(base + 1)};
    Args rx_args = {"-r", "-s"};
    rx_args.insert(rx_args.end(), ports.begin(), ports.end());
    rx_args.insert(rx_args.end(), sc.extra.begin(), sc.extra.end());
    zt::Proc rx = zt::start(rx_args, {.stdout_path = out});
    ASSERT_TRUE(zt::wait_listen(base + 1, 5000));
    Args tx_args = {"-s"};
    tx_args.insert(tx_args.end(), ports.begin(), ports.end());
    tx_args.insert(tx_args.end(), sc.extra.begin(), sc.extra.end());
    tx_args.push_back("127.0.0.1");
    zt::Result tx = zt::run(tx_args, 30000, {.stdin_path = in});
    zt::Result r = zt::wait(rx, 30000);
    ASSERT_TRUE(tx.exited && tx.status == 0) << tx;
    ASSERT_TRUE(r.exited && r.status == 0) << r;
    std::string got = read_file(out);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "received data differs";
    EXPECT_EQ(r.out, "");
    double mb = brief_mb(r.err, "RX");
    char expect[32], shown[32];
    snprintf(expect, sizeof expect, "%.4f", static_cast<double>(data.size()) / (1024 * 1024));
    snprintf(shown, sizeof shown, "%.4f", mb);
    EXPECT_STREQ(shown, expect) << r;
    EXPECT_EQ(brief_mb(tx.out, "TX"), mb) << tx;
    unlink(in.c_str());
    unlink(out.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, StdinCopy,
    ::testing::Values(SizeCase{"several_megabytes_odd_size", 6 * 1024 * 1024 + 12345, {}},
                      SizeCase{"exact_buffers", 8 * 65536, {}},
                      SizeCase{"one_byte", 1, {}}, SizeCase{"empty", 0, {}},
                      SizeCase{"small_buffers", 300001, {"-l", "1000"}},
                      SizeCase{"three_streams", 2 * 1024 * 1024 + 777, {"-N", "3"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Several streams with the input arriving in odd-sized pieces through a
// pipe: the streams still carry whole buffers in turn, so nothing shifts.
TEST(StdinStreams, PipedInputInPiecesOverTwoStreams)
{
    const std::string data = random_bytes(1500 * 1000 + 3, 99);
    std::string out = temp_path("pieces-out");
    int base = zt::port_block(3);
    Args ports = {"-P", std::to_string(base), "-p", std::to_string(base + 1), "-N", "2"};
    Args rx_args = {"-r", "-s"};
    rx_args.insert(rx_args.end(), ports.begin(), ports.end());
    zt::Proc rx = zt::start(rx_args, {.stdout_path = out});
    ASSERT_TRUE(zt::wait_listen(base + 1, 5000));
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    Args tx_args = {"-s"};
    tx_args.insert(tx_args.end(), ports.begin(), ports.end());
    tx_args.push_back("127.0.0.1");
    zt::Proc tx = zt::start(tx_args, {.stdin_fd = p[0]});
    close(p[0]);
    for (size_t off = 0; off < data.size(); off += 7777) {
        size_t n = std::min<size_t>(7777, data.size() - off);
        ASSERT_TRUE(zt::write_all(p[1], std::string_view(data).substr(off, n)));
        if (off % (7777 * 20) == 0) usleep(2000);
    }
    close(p[1]);
    zt::Result txr = zt::wait(tx, 20000);
    zt::Result r = zt::wait(rx, 20000);
    ASSERT_TRUE(txr.exited && txr.status == 0) << txr;
    ASSERT_TRUE(r.exited && r.status == 0) << r;
    EXPECT_TRUE(read_file(out) == data) << "received data differs";
    unlink(out.c_str());
}

// A reader that takes its time makes the transfer last well past -T 1; the
// limit must not cut a -s transfer short.
TEST(StdinTimeLimit, SlowReaderOutlastsTimeLimit)
{
    const std::string data = random_bytes(4 * 1024 * 1024 + 5, 7);
    std::string in = temp_path("slow-in");
    write_file(in, data);
    int base = zt::port_block(1);
    Args ports = {"-P", std::to_string(base), "-p", std::to_string(base + 1)};
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    Args rx_args = {"-r", "-s"};
    rx_args.insert(rx_args.end(), ports.begin(), ports.end());
    zt::Proc rx = zt::start(rx_args, {.fds = {{1, p[1]}}});
    close(p[1]);
    ASSERT_TRUE(zt::wait_listen(base + 1, 5000));
    Args tx_args = {"-s", "-T", "1"};
    tx_args.insert(tx_args.end(), ports.begin(), ports.end());
    tx_args.push_back("127.0.0.1");
    auto t0 = std::chrono::steady_clock::now();
    zt::Proc tx = zt::start(tx_args, {.stdin_path = in});
    std::string got;
    char chunk[32768];
    for (int k = 0; k < 4000; ++k) {
        ssize_t n = read(p[0], chunk, sizeof chunk);
        if (n <= 0) break;
        got.append(chunk, static_cast<size_t>(n));
        usleep(15000);
    }
    close(p[0]);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    zt::Result txr = zt::wait(tx, 20000);
    zt::Result r = zt::wait(rx, 20000);
    ASSERT_TRUE(txr.exited && txr.status == 0) << txr;
    ASSERT_TRUE(r.exited && r.status == 0) << r;
    EXPECT_GT(took, 1.5) << "the reader was not slow enough to outlast the limit";
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "received data differs";
    unlink(in.c_str());
}

}  // namespace
