// Socket options of each stream in their fixed order (address reuse and
// bind, windows, type of service, no-delay, SO_DEBUG), the maximum segment
// size of -M with its one retry, the socket timeouts that bound a stalled
// data stream, and the window read-back with its warnings and report line.
// Writes run_config.sendwinval, rcvwinval, origsendwin, origrcvwin and
// firsttime.
#include "data/socket_options.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

#include "config/messages.h"
#include "config/option_values.h"
#include "config/run_config.h"
#include "report/interval.h"

namespace {

constexpr char windows_plain[] = " send window size = %d, receive window size = %d\n";
constexpr char windows_parse[] = " send_window_size=%d receive_window_size=%d\n";

// One window of -w on socket s: SO_SNDBUF takes sendwin, SO_RCVBUF rcvwin.
// A refusal is reported and the set-up goes on.
void set_window(int s, int name)
{
    const RunConfig& c = run_config;
    bool send = name == SO_SNDBUF;
    const int* value = send ? &c.sendwin : &c.rcvwin;
    if (setsockopt(s, SOL_SOCKET, name, value, sizeof *value) < 0)
        report_error(send ? "unable to setsockopt SO_SNDBUF" : "unable to setsockopt SO_RCVBUF");
}

// The window of this side's direction when one was asked for, and with -wb
// the other direction's too.
void set_window_options(int i)
{
    const RunConfig& c = run_config;
    bool tx = c.trans != 0;
    if ((tx ? c.sendwin : c.rcvwin) == 0) return;
    set_window(c.fd[i], tx ? SO_SNDBUF : SO_RCVBUF);
    if (c.braindead) set_window(c.fd[i], tx ? SO_RCVBUF : SO_SNDBUF);
}

// A server transmitter whose client stopped reading: a TCP write that
// makes no progress for the idle-data maximum fails (EAGAIN) and ends the
// test. A paced transmitter waiting for its slot is not inside a write.
void limit_blocked_writes(int i)
{
    const RunConfig& c = run_config;
    if (!(c.clientserver && !c.client && c.trans && !c.udp && i > 0) || !(c.idle_data_max > 0))
        return;
    timeval tv = split_time(c.idle_data_max);
    if (setsockopt(c.fd[i], SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) < 0) err("setsockopt");
}

// A receiving client whose server went silent with the data stream open
// (TCP or UDP): a read that waits longer than silent_server_limit() fails
// with EAGAIN, and the transfer ends with what was received (server_silent).
// Not with -i: a socket timeout turns the interval timer's restarted reads
// into EINTR returns that would end the transfer; the report timer watches
// then.
void limit_silent_reads(int i)
{
    const RunConfig& c = run_config;
    if (!(c.clientserver && c.client && !c.trans && i > 0) || c.interval != 0) return;
    double limit = silent_server_limit();
    if (!(limit > 0)) return;
    timeval tv = split_time(limit);
    if (setsockopt(c.fd[i], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) err("setsockopt");
}

}  // namespace

socklen_t addr_len()
{
    if (run_config.af == AF_INET) return sizeof(sockaddr_in);
    if (run_config.af == AF_INET6) return sizeof(sockaddr_in6);
    err("unsupported AF");
}

int bind_stream(int i)
{
    RunConfig& c = run_config;
    int s = c.fd[i];
    bool share = !(c.udp && i > 0 && c.multicast == 0);
    if (share && setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &c.one, sizeof c.one) < 0)
        err("setsockopt: so_reuseaddr");
    const sockaddr* me = c.af == AF_INET6 ? reinterpret_cast<const sockaddr*>(&c.sinme6[i])
                                          : reinterpret_cast<const sockaddr*>(&c.sinme[i]);
    return bind(s, me, addr_len());
}

void set_stream_options(int i)
{
    RunConfig& c = run_config;
    int s = c.fd[i];
    // A data socket bound before the request was agreed keeps its binding.
    if (i > 0 && c.pre_bound[i])
        c.pre_bound[i] = 0;
    else if (bind_stream(i) < 0)
        err("bind");
    if (i == 0) return;
    set_window_options(i);
    if (c.tos != 0 && setsockopt(s, IPPROTO_IP, IP_TOS, &c.tos, sizeof c.tos) < 0)
        err("setsockopt");
    if (c.trans && !c.udp && c.nodelay) {
        const protoent* p = getprotobyname("tcp");
        if (p && setsockopt(s, p->p_proto, TCP_NODELAY, &c.one, sizeof c.one) < 0)
            err("setsockopt: nodelay");
        if (i == c.nstream && c.brief < 1) reason_line("nodelay");
    }
}

void set_debug_option(int i)
{
    RunConfig& c = run_config;
    if (i > 0 && c.options != 0 &&
        setsockopt(c.fd[i], SOL_SOCKET, c.options, &c.one, sizeof c.one) < 0)
        report_error("unable to setsockopt options");
}

bool start_mss(int i)
{
    RunConfig& c = run_config;
    if (!(c.trans && i > 0 && c.datamss != 0)) return false;
    notice(stderr, "Warning", "setting maximum segment size not supported on windows");
    return !try_mss(c.fd[i], false);
}

bool try_mss(int s, bool last)
{
    RunConfig& c = run_config;
    if (setsockopt(s, IPPROTO_TCP, TCP_MAXSEG, &c.datamss, sizeof c.datamss) == 0) return true;
    if (errno != EINVAL) err("unable to set maximum segment size");
    if (last) err("setting maximum segment size not supported on this OS");
    return false;
}

void set_stream_timeouts(int i)
{
    limit_blocked_writes(i);
    limit_silent_reads(i);
}

void read_back_windows(int i)
{
    RunConfig& c = run_config;
    socklen_t len = sizeof c.sendwinval;
    if (getsockopt(c.fd[i], SOL_SOCKET, SO_SNDBUF, &c.sendwinval, &len) < 0)
        err("get send window size didn't work");
    if (i > 0 && c.sendwin != 0 && (c.trans || c.braindead) &&
        static_cast<double>(c.sendwinval) < 0.98 * c.sendwin)
        notice(stderr, "Warning", "send window size %d < requested window size %d", c.sendwinval,
               c.sendwin);
    len = sizeof c.rcvwinval;
    if (getsockopt(c.fd[i], SOL_SOCKET, SO_RCVBUF, &c.rcvwinval, &len) < 0)
        err("Get recv window size didn't work");
    if (i > 0 && c.rcvwin != 0 && (!c.trans || c.braindead) &&
        static_cast<double>(c.rcvwinval) < 0.98 * c.rcvwin)
        notice(stderr, "Warning", "receive window size %d < requested window size %d",
               c.rcvwinval, c.rcvwin);
    if (i == c.nstream && c.brief < 1) {
        print_prefix(stdout);
        printf(parse_form() ? windows_parse : windows_plain, c.sendwinval, c.rcvwinval);
    }
    if (c.firsttime) {
        c.firsttime = 0;
        c.origsendwin = c.sendwinval;
        c.origrcvwin = c.rcvwinval;
    }
}
