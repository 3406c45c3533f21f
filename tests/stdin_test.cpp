// -s end to end in classic mode: zarvel -r -s > out and zarvel -s host < in
// move files of random bytes unchanged, whatever their size, through
// several streams, and through a slow reader that makes the transfer
// outlast the time limit; a gigabyte streamed through pipes arrives with
// the hash it was sent with.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "brief_line.h"
#include "fake_peers.h"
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

// A 64-bit hash of a byte stream fed in pieces of any size: FNV-1a over
// little-endian 8-byte words with an extra fold, the tail and the length
// mixed in last.
struct StreamHash {
    uint64_t h = 14695981039346656037ull;
    uint64_t size = 0;
    uint64_t acc = 0;   // bytes of an unfinished word, the first in the low bits
    unsigned nacc = 0;

    void word(uint64_t w)
    {
        h = (h ^ w) * 1099511628211ull;
        h ^= h >> 32;
    }
    void byte(char ch)
    {
        acc |= uint64_t{static_cast<unsigned char>(ch)} << (8 * nacc);
        if (++nacc == 8) {
            word(acc);
            acc = 0;
            nacc = 0;
        }
    }
    void add(const char* p, size_t n)
    {
        size += n;
        for (; nacc > 0 && n > 0; --n) byte(*p++);
        for (; n >= 8; p += 8, n -= 8) {
            uint64_t w;
            memcpy(&w, p, 8);
            if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
            word(w);
        }
        for (; n > 0; --n) byte(*p++);
    }
    uint64_t finish()
    {
        word(acc);
        word(size);
        return h;
    }
};

struct SizeCase {
    const char* name;
    size_t size;
    Args extra;             // both sides
    bool streamed = false;  // through pipes, hashed on the way, never in a file
};

// What one copy moved, and the two sides' results.
struct Copy {
    uint64_t sent_size = 0, got_size = 0;
    uint64_t sent_hash = 0, got_hash = 0;
    zt::Result tx, rx;
};

Args side_args(Args head, const Args& ports, const Args& extra)
{
    head.insert(head.end(), ports.begin(), ports.end());
    head.insert(head.end(), extra.begin(), extra.end());
    return head;
}

// The data from a file into the transmitter and from the receiver into a file.
Copy copy_through_files(const SizeCase& sc, const Args& ports, int data_port)
{
    Copy k;
    const std::string data = random_bytes(sc.size, static_cast<uint32_t>(sc.size) | 1);
    std::string in = temp_path("in"), out = temp_path("out");
    write_file(in, data);
    zt::Proc rx = zt::start(side_args({"-r", "-s"}, ports, sc.extra), {.stdout_path = out});
    if (!zt::wait_listen(data_port, 5000)) {
        ADD_FAILURE() << "receiver did not listen";
    } else {
        Args tx_args = side_args({"-s"}, ports, sc.extra);
        tx_args.push_back("127.0.0.1");
        k.tx = zt::run(tx_args, 30000, {.stdin_path = in});
    }
    k.rx = zt::wait(rx, 30000);
    std::string got = read_file(out);
    EXPECT_TRUE(got == data) << "received data differs";
    StreamHash hs, hg;
    hs.add(data.data(), data.size());
    hg.add(got.data(), got.size());
    k.sent_size = data.size();
    k.got_size = got.size();
    k.sent_hash = hs.finish();
    k.got_hash = hg.finish();
    unlink(in.c_str());
    unlink(out.c_str());
    return k;
}

// The data generated into a pipe to the transmitter's standard input and
// hashed as it is written; the receiver's standard output read from a pipe
// and hashed as it arrives. Every 4096-byte page of the stream carries its
// page number, so no two buffers are alike and a reordering shows.
Copy copy_through_pipes(const SizeCase& sc, const Args& ports, int data_port)
{
    Copy k;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return k;
    }
    fcntl(in[1], F_SETPIPE_SZ, 1 << 20);
    fcntl(out[0], F_SETPIPE_SZ, 1 << 20);
    zt::Proc rx = zt::start(side_args({"-r", "-s"}, ports, sc.extra), {.fds = {{1, out[1]}}});
    close(out[1]);
    zt::Proc tx;
    if (zt::wait_listen(data_port, 5000)) {
        Args tx_args = side_args({"-s"}, ports, sc.extra);
        tx_args.push_back("127.0.0.1");
        tx = zt::start(tx_args, {.stdin_fd = in[0]});
    } else {
        ADD_FAILURE() << "receiver did not listen";
    }
    close(in[0]);

    // The writer ends early when the transmitter is gone (EPIPE: the test
    // process ignores SIGPIPE).
    StreamHash hs;
    std::thread writer([&] {
        const size_t block = 1 << 20;
        const std::string base = random_bytes(block, 12345);
        std::string chunk = base;
        uint64_t page = 0;
        for (size_t off = 0; off < sc.size; off += block) {
            size_t n = std::min(block, sc.size - off);
            for (size_t at = 0; at + 8 <= n; at += 4096, ++page) memcpy(&chunk[at], &page, 8);
            hs.add(chunk.data(), n);
            if (!zt::write_all(in[1], std::string_view(chunk).substr(0, n))) break;
        }
        close(in[1]);
    });

    StreamHash hg;
    std::vector<char> buf(1 << 20);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd pfd = {out[0], POLLIN, 0};
        int ready = poll(&pfd, 1, 1000);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        ssize_t n = read(out[0], buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        hg.add(buf.data(), static_cast<size_t>(n));
    }
    close(out[0]);  // a receiver still writing at the deadline gets EPIPE
    if (tx.pid > 0) k.tx = zt::wait(tx, 30000);
    k.rx = zt::wait(rx, 30000);
    writer.join();
    k.sent_size = hs.size;
    k.got_size = hg.size;
    k.sent_hash = hs.finish();
    k.got_hash = hg.finish();
    return k;
}

class StdinCopy : public ::testing::TestWithParam<SizeCase> {};

// The receiver's brief line goes to standard error: its standard output
// carries the data alone.
TEST_P(StdinCopy, DataArrivesUnchanged)
{
    const SizeCase& sc = GetParam();
    int base = zt::port_block(4);
    Args ports = {"-P", std::to_string(base), "-p", std::to_string(base + 1)};
    Copy k = sc.streamed ? copy_through_pipes(sc, ports, base + 1)
                         : copy_through_files(sc, ports, base + 1);
    ASSERT_TRUE(k.tx.exited && k.tx.status == 0) << k.tx;
    ASSERT_TRUE(k.rx.exited && k.rx.status == 0) << k.rx;
    EXPECT_EQ(k.sent_size, sc.size);
    EXPECT_EQ(k.got_size, k.sent_size);
    EXPECT_EQ(k.got_hash, k.sent_hash) << "received data differs";
    EXPECT_EQ(k.rx.out, "");
    double mb = brief_mb(k.rx.err, "RX");
    char expect[32], shown[32];
    snprintf(expect, sizeof expect, "%.4f", static_cast<double>(sc.size) / (1024 * 1024));
    snprintf(shown, sizeof shown, "%.4f", mb);
    EXPECT_STREQ(shown, expect) << k.rx;
    EXPECT_EQ(brief_mb(k.tx.out, "TX"), mb) << k.tx;
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, StdinCopy,
    ::testing::Values(SizeCase{"several_megabytes_odd_size", 6 * 1024 * 1024 + 12345, {}},
                      SizeCase{"exact_buffers", 8 * 65536, {}},
                      SizeCase{"one_byte", 1, {}}, SizeCase{"empty", 0, {}},
                      SizeCase{"small_buffers", 300001, {"-l", "1000"}},
                      SizeCase{"three_streams", 2 * 1024 * 1024 + 777, {"-N", "3"}},
                      SizeCase{"gigabyte_streamed", size_t{1} << 30, {}, true},
                      SizeCase{"gigabyte_streamed_three_streams", size_t{1} << 30, {"-N", "3", "-B"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Several streams with the input arriving in odd-sized pieces through a
// pipe: the streams still carry whole buffers in turn, so nothing shifts.
TEST(StdinStreams, PipedInputInPiecesOverTwoStreams)
{
    const std::string data = random_bytes(1500 * 1000 + 3, 99);
    std::string out = temp_path("pieces-out");
    zt::ClassicReceiver rx = zt::start_classic_receiver({"-s", "-N", "2"}, 3, {.stdout_path = out});
    ASSERT_TRUE(rx.listening);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    Args tx_args = {"-s", "-N", "2"};
    tx_args.insert(tx_args.end(), rx.ports.begin(), rx.ports.end());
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
    zt::Result r = zt::wait(rx.proc, 20000);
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
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    zt::ClassicReceiver rx = zt::start_classic_receiver({"-s"}, 1, {.fds = {{1, p[1]}}});
    close(p[1]);
    ASSERT_TRUE(rx.listening);
    Args tx_args = {"-s", "-T", "1"};
    tx_args.insert(tx_args.end(), rx.ports.begin(), rx.ports.end());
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
    zt::Result r = zt::wait(rx.proc, 20000);
    ASSERT_TRUE(txr.exited && txr.status == 0) << txr;
    ASSERT_TRUE(r.exited && r.status == 0) << r;
    EXPECT_GT(took, 1.5) << "the reader was not slow enough to outlast the limit";
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "received data differs";
    unlink(in.c_str());
}

}  // namespace
