// The process-wide record, the per-client reset of a server, the close of
// the data streams and the normal end of the process, which every role
// reaches.
#include "config/run_config.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "config/messages.h"

RunConfig run_config;

uint64_t worker_bytes_sum()
{
    const RunConfig& c = run_config;
    uint64_t sum = 0;
    if (c.worker_slots == nullptr) return 0;
    for (int k = 0; k < c.workers; ++k) sum += __atomic_load_n(&c.worker_slots[k].nbytes, __ATOMIC_RELAXED);
    return sum;
}

void signal_workers()
{
    const RunConfig& c = run_config;
    if (c.worker_slots == nullptr) return;
    for (int k = 0; k < c.workers; ++k)
        if (c.worker_pids[k] > 0) kill(c.worker_pids[k], SIGUSR1);
}

void reset_per_client()
{
    RunConfig& c = run_config;

    std::memset(&c.frominet, 0, sizeof c.frominet);
    c.clientscope6 = 0;
    c.clientaddr6 = in6_addr{};
    c.clientaddr = in_addr{};

    c.nbytes = 0;
    c.ntbytes = 0;
    c.ntbytesc = 0;
    c.chk_nbytes = 0;
    c.pbytes = 0;
    c.ptbytes = 0;
    c.numCalls = 0;
    c.nbuf = 0;
    c.b_flag = 0;
    c.irate = 0;
    c.datamss = 0;
    c.tos = 0;
    c.nodelay = 0;
    c.congestion[0] = '\0';
    c.congestion_used[0] = '\0';
    c.fq_rate = 0;
    c.fq_rate_used = 0;
    c.request_state = 0;
    c.irate_cum_nsec = 0;
    c.timeout = 0;
    c.interval = 0;
    c.omit = 0;
    c.omit_passed = 0;
    c.omit_short = 0;
    c.chk_interval = 0;
    c.chk_idle_data = 0;
    c.do_poll = 0;
    c.trans = 0;
    c.intr = 0;
    c.abortconn = 0;
    c.format = 0;
    c.braindead = 0;
    c.udp = 0;
    c.udplossinfo = 0;
    c.udpstats = 0;
    c.send_stamps = 0;
    c.got_srvr_output = 0;
    c.reverse = 0;
    c.rate_pps = 0;
    c.traceroute = 0;
    c.skip_data = 0;
    // A client served over IPv4 by a dual-stack server changed it.
    if (c.server_domain != 0) c.af = c.domain = c.server_domain;
    // Data sockets bound for a test that never came to set them up.
    for (int i = 1; i <= MAXSTREAM; ++i) {
        if (!c.pre_bound[i]) continue;
        close(c.fd[i]);
        c.fd[i] = -1;
        c.pre_bound[i] = 0;
    }
    c.thirdparty = 0;
    c.nbuf_bytes = 0;
    c.stream_idx = 0;
    c.multicast = 0;
    c.brief = 0;
    c.done = 0;
    c.got_begin = 0;
    c.two_bod = 0;
    c.handle_urg = 0;
    c.refuse_busy = 0;
    c.handshake_expired = 0;

    c.cput = 0.000001;
    c.realt = 0.000001;

    c.sendwin = c.origsendwin;
    c.rcvwin = c.origrcvwin;

    c.nstream = 1;
    c.workers = 1;
    c.asked_workers = 0;
    c.rate = RATE_UNLIMITED;
    c.port = 5001;
    c.host3 = nullptr;
    c.ident[0] = '\0';

    // A server never resolves names, so these hold nothing to release.
    c.stream_addrs[0] = nullptr;
    c.stream_addrs[1] = nullptr;
}

void close_data_streams(int upto)
{
    for (int k = 1; k <= upto; ++k) {
        if (run_config.fd[k] < 0) continue;
        close(run_config.fd[k]);
        run_config.fd[k] = -1;
    }
}

bool take_client_address(const sockaddr_storage& peer)
{
    RunConfig& c = run_config;
    if (peer.ss_family == AF_INET) {
        c.clientaddr = reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr;
    } else if (peer.ss_family == AF_INET6) {
        const auto* p6 = reinterpret_cast<const sockaddr_in6*>(&peer);
        c.clientaddr6 = p6->sin6_addr;
        c.clientscope6 = p6->sin6_scope_id;
    } else {
        return false;
    }
    return true;
}

bool mapped_ipv4_client(in_addr* v4)
{
    const RunConfig& c = run_config;
    if (!(c.clientserver && !c.client) || c.af != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&c.clientaddr6))
        return false;
    if (v4 != nullptr) memcpy(&v4->s_addr, &c.clientaddr6.s6_addr[12], sizeof v4->s_addr);
    return true;
}

void end_process()
{
    RunConfig& c = run_config;

    if (!c.sinkmode && !c.trans) close(c.realstdout);
    for (int i = 0; i <= c.nstream && i <= MAXSTREAM; ++i) {
        if (c.stream_addrs[i] == nullptr) continue;
        // A list shared by several streams is released once.
        bool seen = false;
        for (int j = 0; j < i; ++j) seen = seen || c.stream_addrs[j] == c.stream_addrs[i];
        if (!seen) freeaddrinfo(c.stream_addrs[i]);
    }
    // Results that could not be written (a closed pipe, a full disk, a
    // closed standard output) are a failure. A server's output went to its
    // clients, each of which judges its own.
    if (!(c.clientserver && !c.client)) {
        errno = 0;
        bool failed = fflush(stdout) != 0;
        if (ferror(stdout)) failed = true;
        if (failed) {
            if (errno == 0) errno = EIO;
            err("write of the results");
        }
    }
    exit(0);
}
