// Batched UDP over real loopback sockets: a batch sent by UDP_SEGMENT or
// sendmmsg arrives as the datagrams one-by-one sending makes (sizes, the
// pattern, each datagram's own count); a receiver with UDP_GRO cuts a
// coalesced buffer back into its datagrams at the edge sizes (a short last
// segment, a 4-byte end marker coalesced as the tail) and one with
// recvmmsg hands the datagrams over in order; the batch size follows the
// limits of the test.
#include "data/batch.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/run_config.h"
#include "unit_support.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace {

// A sender aimed at rx through stream 1, with the pattern in buf.
void aim_at(const UdpSocket& rx, int buflen)
{
    reset_record(buflen);
    RunConfig& c = run_config;
    for (int i = 0; i < buflen; ++i) c.buf[i] = static_cast<char>(' ' + i % 95);
    c.udp = 1;
    c.trans = 1;
    c.af = AF_INET;
    c.sinhim[1] = rx.addr;
    c.stream_idx = 0;
}

uint64_t count_of(const std::string& d)
{
    uint64_t n = 0;
    memcpy(&n, d.data() + 24, sizeof n);
    return n;
}

TEST(SendBatch, DatagramsAsSentOneByOne)
{
    struct Case {
        int method;
        int buflen;
        int k;
        bool counts;
    } cases[] = {
        {BATCH_GSO, 1472, 16, true},
        {BATCH_GSO, 32, 64, true},
        {BATCH_GSO, 8192, 7, false},
        {BATCH_MMSG, 1472, 16, true},
        {BATCH_MMSG, 100, 3, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE("method " + std::to_string(k.method) + ", buflen " + std::to_string(k.buflen));
        UdpSocket rx(1 << 22);
        aim_at(rx, k.buflen);
        RunConfig& c = run_config;
        c.udp_batch = k.k;
        c.no_gso = k.method == BATCH_MMSG;
        c.udplossinfo = k.counts;
        int tx = socket(AF_INET, SOCK_DGRAM, 0);
        c.fd[1] = tx;
        prepare_batching();
        ASSERT_EQ(c.batch_n, k.k);
        ASSERT_EQ(c.batch_method, k.method);
        std::string expect(c.buf, static_cast<size_t>(k.buflen));
        const uint64_t first = 1000 * static_cast<uint64_t>(k.buflen);
        EXPECT_EQ(send_batch(tx, k.k, first), k.k);
        EXPECT_EQ(c.batch_method, k.method);  // nothing refused here
        EXPECT_EQ(c.numCalls, 1);  // one call for the batch either way
        std::vector<std::string> got = rx.drain();
        ASSERT_EQ(got.size(), static_cast<size_t>(k.k));
        for (int j = 0; j < k.k; ++j) {
            const std::string& d = got[static_cast<size_t>(j)];
            ASSERT_EQ(d.size(), static_cast<size_t>(k.buflen)) << j;
            if (k.counts) {
                EXPECT_EQ(count_of(d), first + static_cast<uint64_t>(j) * k.buflen) << j;
                EXPECT_EQ(d.substr(0, 24), expect.substr(0, 24)) << j;
                EXPECT_EQ(d.substr(32), expect.substr(32)) << j;
            } else {
                EXPECT_EQ(d, expect) << j;
            }
        }
        end_batching();
        close(tx);
    }
}

// A socket that sends without UDP checksums cannot segment (the kernel
// refuses UDP_SEGMENT with EINVAL): the same batch goes out by sendmmsg,
// once, and so does the rest of the transfer.
TEST(SendBatch, FallsBackToSendmmsgWhenSegmentationIsRefused)
{
    UdpSocket rx(1 << 22);
    aim_at(rx, 1472);
    RunConfig& c = run_config;
    c.udp_batch = 8;
    c.udplossinfo = 1;
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    ASSERT_EQ(setsockopt(tx, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
    prepare_batching();
    ASSERT_EQ(c.batch_method, BATCH_GSO);
    EXPECT_EQ(send_batch(tx, 8, 1472), 8);
    EXPECT_EQ(c.batch_method, BATCH_MMSG);
    EXPECT_EQ(send_batch(tx, 3, 9 * 1472), 3);
    EXPECT_EQ(c.numCalls, 3);  // the refused send, then one sendmmsg a batch
    std::vector<std::string> got = rx.drain();
    ASSERT_EQ(got.size(), 11u);
    for (size_t j = 0; j < got.size(); ++j) {
        EXPECT_EQ(got[j].size(), 1472u) << j;
        EXPECT_EQ(count_of(got[j]), (j + 1) * 1472) << j;
    }
    end_batching();
    close(tx);
}

// The slots copy buf once, after the begin markers wrote their bytes into
// it, and a later batch keeps them.
TEST(SendBatch, SlotsCarryTheMarkerBytesOfBuf)
{
    UdpSocket rx(1 << 22);
    aim_at(rx, 64);
    RunConfig& c = run_config;
    c.udp_batch = 4;
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    prepare_batching();
    memcpy(c.buf, "BOD1", 5);
    ASSERT_EQ(send_batch(tx, 4, 0), 4);
    ASSERT_EQ(send_batch(tx, 2, 0), 2);
    std::vector<std::string> got = rx.drain();
    ASSERT_EQ(got.size(), 6u);
    for (const std::string& d : got) EXPECT_EQ(d.substr(0, 5), std::string("BOD1\0", 5));
    end_batching();
    close(tx);
}

TEST(PrepareBatching, BatchSizeFollowsTheTest)
{
    struct Case {
        const char* what;
        int udp_batch, buflen, nstream, irate, sinkmode;
        int want;
        const char* why;
    } cases[] = {
        {"as asked", 16, 1472, 1, 0, 1, 16, nullptr},
        {"64 at most in 65507 bytes", 64, 1472, 1, 0, 1, 44, nullptr},
        {"8192-byte datagrams", 64, 8192, 1, 0, 1, 7, nullptr},
        {"too long to batch", 16, 40000, 1, 0, 1, 1, "buffer length"},
        {"several streams", 16, 1472, 2, 0, 1, 1, "several streams"},
        {"instantaneous limit", 16, 1472, 1, 1, 1, 1, "instantaneous rate limit"},
        {"standard input", 16, 1472, 1, 0, 0, 1, "standard input or output as data"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        reset_record(k.buflen);
        RunConfig& c = run_config;
        c.udp = 1;
        c.trans = 1;
        c.udp_batch = k.udp_batch;
        c.nstream = k.nstream;
        c.irate = k.irate;
        c.sinkmode = k.sinkmode;
        prepare_batching();
        EXPECT_EQ(c.batch_n, k.want);
        EXPECT_EQ(c.batch_method, k.want > 1 ? BATCH_GSO : BATCH_SINGLE);
        if (k.why)
            EXPECT_STREQ(c.batch_why, k.why);
        else
            EXPECT_EQ(c.batch_why, nullptr);
        end_batching();
    }
}

// A receiver on rx with batching of this method, the record set for it.
void receive_on(const UdpSocket& rx, int method, int buflen)
{
    reset_record(buflen, 'x');
    RunConfig& c = run_config;
    c.udp = 1;
    c.trans = 0;
    c.udp_batch = 16;
    c.no_gso = method == BATCH_MMSG;
    c.fd[1] = rx.fd;
    // A datagram that never comes fails the test instead of hanging it.
    timeval limit = {2, 0};
    setsockopt(rx.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    prepare_batching();
}

// One UDP_SEGMENT send of `data` cut every `segment` bytes.
void send_segmented(const UdpSocket& rx, const std::string& data, int segment)
{
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    int seg = segment;
    ASSERT_EQ(setsockopt(tx, SOL_UDP, UDP_SEGMENT, &seg, sizeof seg), 0);
    ASSERT_EQ(sendto(tx, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&rx.addr),
                     sizeof rx.addr),
              static_cast<ssize_t>(data.size()));
    close(tx);
}

TEST(NextDatagram, GroCutsCoalescedDatagramsApart)
{
    struct Case {
        int segment;
        int count;     // full segments
        int tail;      // bytes of a shorter last one, 0 for none
        bool marker;   // the tail is the 4-byte "EOD0"
    } cases[] = {
        {32, 40, 0, false},
        {1472, 16, 0, false},
        {1472, 10, 700, false},
        {8192, 7, 0, false},
        {8192, 6, 100, false},
        {1472, 12, 4, true},
        {32, 20, 4, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE("segment " + std::to_string(k.segment) + " x " + std::to_string(k.count) +
                     ", tail " + std::to_string(k.tail));
        UdpSocket rx(1 << 22);
        receive_on(rx, BATCH_GSO, k.segment);
        ASSERT_EQ(run_config.batch_method, BATCH_GSO);
        std::string data;
        std::vector<std::string> want;
        for (int j = 0; j < k.count; ++j) {
            std::string d(static_cast<size_t>(k.segment), static_cast<char>('a' + j % 26));
            memcpy(d.data(), "DATA", 4);
            d[4] = static_cast<char>(j);
            want.push_back(d);
            data += d;
        }
        if (k.tail) {
            std::string t = k.marker ? std::string("EOD0") : std::string(static_cast<size_t>(k.tail), 'z');
            want.push_back(t);
            data += t;
        }
        send_segmented(rx, data, k.segment);
        for (size_t j = 0; j < want.size(); ++j) {
            int n = next_datagram(rx.fd, run_config.buf, run_config.buflen);
            ASSERT_EQ(n, static_cast<int>(want[j].size())) << j;
            size_t head = want[j].size() < 64 ? want[j].size() : 64;
            EXPECT_EQ(std::string(run_config.buf, head), want[j].substr(0, head)) << j;
        }
        // One receive call took all of them.
        EXPECT_EQ(run_config.numCalls, 1);
        end_batching();
    }
}

TEST(NextDatagram, RecvmmsgHandsOverInOrder)
{
    UdpSocket rx(1 << 22);
    receive_on(rx, BATCH_MMSG, 1472);
    ASSERT_EQ(run_config.batch_method, BATCH_MMSG);
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    std::vector<std::string> sent;
    for (int j = 0; j < 20; ++j) {
        std::string d = j == 19 ? std::string("EOD0") : std::string(1472, static_cast<char>('A' + j));
        sendto(tx, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&rx.addr), sizeof rx.addr);
        sent.push_back(d);
    }
    for (size_t j = 0; j < sent.size(); ++j) {
        int n = next_datagram(rx.fd, run_config.buf, run_config.buflen);
        ASSERT_EQ(n, static_cast<int>(sent[j].size())) << j;
        EXPECT_EQ(std::string(run_config.buf, 4), sent[j].substr(0, 4)) << j;
    }
    // 16 a call at most: two calls for 20.
    EXPECT_EQ(run_config.numCalls, 2);
    end_batching();
    close(tx);
}

}  // namespace
