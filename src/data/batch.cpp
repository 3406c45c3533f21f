// Batched UDP sends and receives and the copy-free TCP paths.
// A batching transmitter sends up to batch_n datagrams a call: one
// UDP_SEGMENT send (the kernel cuts the buffer into datagrams of buflen
// bytes) or one sendmmsg. A batching receiver takes what one UDP_GRO
// receive (datagrams the kernel coalesced, cut here by the segment size it
// reports) or one recvmmsg returns, and hands the datagrams to the receive
// loop one at a time.
// Writes run_config.batch_n, batch_method, batch_buf, batch_size, batch_have,
// batch_next, batch_seg, batch_lens, batch_filled, batch_why, zc_fd and
// numCalls.
#include "data/batch.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "config/messages.h"
#include "config/run_config.h"
#include "config/write_whole.h"
#include "report/udp_stats.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace {

// One UDP_SEGMENT send carries at most this much payload.
constexpr int max_gso_bytes = MAXUDPBUFLEN;
// A UDP_GRO receive returns at most 64 KiB of coalesced datagrams; a
// datagram that was not coalesced may be as long as the largest one.
constexpr int gro_area = 65536 + MAXUDPBUFLEN;
// The bytes of each received datagram the receive loop and the interval
// reports look at: markers, the count at offset 24 and room after it.
constexpr int head_bytes = 64;

// Destination of the current stream, as the one-by-one send names it.
const sockaddr* destination(socklen_t& len)
{
    RunConfig& c = run_config;
    if (c.af == AF_INET6) {
        len = sizeof(sockaddr_in6);
        return reinterpret_cast<const sockaddr*>(&c.sinhim6[c.stream_idx + 1]);
    }
    len = sizeof(sockaddr_in);
    return reinterpret_cast<const sockaddr*>(&c.sinhim[c.stream_idx + 1]);
}

// The system has no buffer space for the moment: the one-by-one send's
// 18 ms pause before it tries again.
void pause_for_buffers()
{
    timeval pause = {0, 18000};
    select(0, nullptr, nullptr, nullptr, &pause);
    errno = 0;
}

// Copies buf into every slot the first time (the begin markers have left
// their bytes at its start by then) and writes each datagram's own count.
void fill_slots(int k, uint64_t first_count)
{
    RunConfig& c = run_config;
    if (!c.batch_filled) {
        for (int j = 0; j < c.batch_n; ++j)
            memcpy(c.batch_buf + static_cast<size_t>(j) * c.buflen, c.buf, c.buflen);
        c.batch_filled = 1;
    }
    // -fudpstats: the batch leaves at one time, which every datagram carries.
    if (c.send_stamps) {
        stamp_send_time(c.batch_buf);
        for (int j = 1; j < k; ++j)
            memcpy(c.batch_buf + static_cast<size_t>(j) * c.buflen + 32, c.batch_buf + 32, 8);
    }
    if (!c.batch_counts) return;
    for (int j = 0; j < k; ++j) {
        uint64_t n = first_count + static_cast<uint64_t>(j) * c.buflen;
        memcpy(c.batch_buf + static_cast<size_t>(j) * c.buflen + 24, &n, sizeof n);
    }
}

// One UDP_SEGMENT send of k datagrams. Returns k, 0 when the socket or
// path refuses segmentation (the caller falls back), -1 on another failure.
int send_segmented(int fd, int k)
{
    RunConfig& c = run_config;
    socklen_t tolen;
    const sockaddr* to = destination(tolen);
    iovec iov = {c.batch_buf, static_cast<size_t>(k) * c.buflen};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr m = {};
    m.msg_name = const_cast<sockaddr*>(to);
    m.msg_namelen = tolen;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&m);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t segment = static_cast<uint16_t>(c.buflen);
    memcpy(CMSG_DATA(cm), &segment, sizeof segment);
    for (;;) {
        ssize_t r = sendmsg(fd, &m, 0);
        ++c.numCalls;
        if (r >= 0) return k;
        if (errno == ENOBUFS) {
            pause_for_buffers();
            continue;
        }
        if (errno == EIO || errno == EINVAL || errno == EMSGSIZE || errno == ENOPROTOOPT ||
            errno == EOPNOTSUPP)
            return 0;
        return -1;
    }
}

// sendmmsg of k datagrams; a partial send sends the rest. Returns the
// datagrams sent, -1 when none was.
int send_many(int fd, int k)
{
    RunConfig& c = run_config;
    socklen_t tolen;
    const sockaddr* to = destination(tolen);
    iovec iov[MAXUDPBATCH];
    mmsghdr msgs[MAXUDPBATCH] = {};
    for (int j = 0; j < k; ++j) {
        iov[j] = {c.batch_buf + static_cast<size_t>(j) * c.buflen, static_cast<size_t>(c.buflen)};
        msgs[j].msg_hdr.msg_name = const_cast<sockaddr*>(to);
        msgs[j].msg_hdr.msg_namelen = tolen;
        msgs[j].msg_hdr.msg_iov = &iov[j];
        msgs[j].msg_hdr.msg_iovlen = 1;
    }
    int sent = 0;
    while (sent < k) {
        int r = sendmmsg(fd, msgs + sent, static_cast<unsigned>(k - sent), 0);
        ++c.numCalls;
        if (r < 0) {
            if (errno == ENOBUFS) {
                pause_for_buffers();
                continue;
            }
            return sent > 0 ? sent : -1;
        }
        sent += r;
    }
    return sent;
}

// The datagram size the kernel coalesced a UDP_GRO receive by, or 0.
int gro_segment(msghdr& m)
{
    for (cmsghdr* cm = CMSG_FIRSTHDR(&m); cm; cm = CMSG_NXTHDR(&m, cm)) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
            int segment = 0;
            memcpy(&segment, CMSG_DATA(cm), sizeof segment);
            return segment;
        }
    }
    return 0;
}

// One UDP_GRO receive into the area. The datagrams are batch_seg bytes
// each, the last one possibly shorter (a short tail can be a coalesced
// end marker). Returns what recvmsg returned.
int receive_coalesced(int fd)
{
    RunConfig& c = run_config;
    iovec iov = {c.batch_buf, static_cast<size_t>(c.batch_size)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr m = {};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd, &m, 0);
    ++c.numCalls;
    if (n <= 0) return static_cast<int>(n);
    int segment = gro_segment(m);
    c.batch_seg = segment > 0 && segment < n ? segment : static_cast<int>(n);
    c.batch_have = static_cast<int>(n);
    c.batch_next = 0;
    return static_cast<int>(n);
}

// One recvmmsg of up to batch_n datagrams, each into a slot of count bytes.
int receive_many(int fd, int count)
{
    RunConfig& c = run_config;
    iovec iov[MAXUDPBATCH];
    mmsghdr msgs[MAXUDPBATCH] = {};
    for (int j = 0; j < c.batch_n; ++j) {
        iov[j] = {c.batch_buf + static_cast<size_t>(j) * count, static_cast<size_t>(count)};
        msgs[j].msg_hdr.msg_iov = &iov[j];
        msgs[j].msg_hdr.msg_iovlen = 1;
    }
    int r = recvmmsg(fd, msgs, static_cast<unsigned>(c.batch_n), MSG_WAITFORONE, nullptr);
    ++c.numCalls;
    if (r <= 0) return r;
    for (int j = 0; j < r; ++j) c.batch_lens[j] = static_cast<int>(msgs[j].msg_len);
    c.batch_have = r;
    c.batch_next = 0;
    return r;
}

// The size of a batch for this transfer and why it is one, if it is.
int batch_limit(const char*& why)
{
    const RunConfig& c = run_config;
    why = nullptr;
    if (c.udp_batch <= 1) return 1;
    if (c.nstream > 1) {
        // Each stream has its own socket, and a peer reads the streams in
        // turn, one datagram each: batches would reorder them.
        why = "several streams";
        return 1;
    }
    if (c.trans && c.irate) {
        why = "instantaneous rate limit";
        return 1;
    }
    if (!c.sinkmode) {
        why = "standard input or output as data";
        return 1;
    }
    int n = c.udp_batch;
    if (n > MAXUDPBATCH) n = MAXUDPBATCH;
    int fit = max_gso_bytes / c.buflen;
    if (n > fit) n = fit;
    if (n <= 1) why = "buffer length";
    return n > 1 ? n : 1;
}

void make_pattern_file()
{
    RunConfig& c = run_config;
    c.zc_fd = memfd_create("zarvel-pattern", MFD_CLOEXEC);
    if (c.zc_fd < 0) err("memfd_create");
    size_t n = static_cast<size_t>(c.buflen);
    if (write_whole(c.zc_fd, c.buf, n, false) < n) err("write pattern file");
}

}  // namespace

void prepare_batching()
{
    RunConfig& c = run_config;
    end_batching();
    c.batch_n = 1;
    c.batch_method = BATCH_SINGLE;
    c.batch_why = nullptr;
    if (!c.udp) {
        if (c.zerocopy && c.trans && c.sinkmode) make_pattern_file();
        return;
    }
    c.batch_n = batch_limit(c.batch_why);
    if (c.batch_n <= 1) return;
    c.batch_method = c.no_gso ? BATCH_MMSG : BATCH_GSO;
    if (!c.trans && c.batch_method == BATCH_GSO &&
        setsockopt(c.fd[1], SOL_UDP, UDP_GRO, &c.one, sizeof c.one) < 0)
        c.batch_method = BATCH_MMSG;
    c.batch_counts = c.trans && datagrams_carry_counts() ? 1 : 0;
    if (c.trans)
        c.batch_size = c.batch_n * c.buflen;
    else
        c.batch_size = c.batch_method == BATCH_GSO ? gro_area : c.batch_n * c.buflen;
    c.batch_buf = static_cast<char*>(malloc(static_cast<size_t>(c.batch_size)));
    if (!c.batch_buf) err("malloc");
}

void end_batching()
{
    RunConfig& c = run_config;
    free(c.batch_buf);
    c.batch_buf = nullptr;
    c.batch_size = 0;
    c.batch_have = 0;
    c.batch_next = 0;
    c.batch_filled = 0;
    if (c.zc_fd >= 0) close(c.zc_fd);
    c.zc_fd = -1;
}

int send_batch(int fd, int k, uint64_t first_count)
{
    RunConfig& c = run_config;
    fill_slots(k, first_count);
    if (c.batch_method == BATCH_GSO) {
        int r = send_segmented(fd, k);
        if (r != 0) return r;
        c.batch_method = BATCH_MMSG;
    }
    return send_many(fd, k);
}

int next_datagram(int fd, char* buf, int count)
{
    RunConfig& c = run_config;
    const char* p;
    int n;
    if (c.batch_method == BATCH_GSO) {
        if (c.batch_next >= c.batch_have) {
            int r = receive_coalesced(fd);
            if (r <= 0) return r;
        }
        p = c.batch_buf + c.batch_next;
        n = c.batch_have - c.batch_next;
        if (n > c.batch_seg) n = c.batch_seg;
        c.batch_next += n;
    } else {
        if (c.batch_next >= c.batch_have) {
            int r = receive_many(fd, count);
            if (r <= 0) return r;
        }
        p = c.batch_buf + static_cast<size_t>(c.batch_next) * count;
        n = c.batch_lens[c.batch_next];
        ++c.batch_next;
    }
    // A datagram longer than a buffer is cut to it, as a receive into buf is.
    if (n > count) n = count;
    memcpy(buf, p, static_cast<size_t>(n < head_bytes ? n : head_bytes));
    return n;
}

ssize_t send_pattern(int fd, int count, int from)
{
    RunConfig& c = run_config;
    off_t offset = from;
    ssize_t r = sendfile(fd, c.zc_fd, &offset, static_cast<size_t>(count));
    ++c.numCalls;
    return r;
}
