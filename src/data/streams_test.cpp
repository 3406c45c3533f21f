// Stream set-up on real sockets: the options read back from the kernel
// (IP_TOS, TCP_NODELAY, windows and their warnings, TCP_MAXSEG), the -a
// retries, the server's 5-second data accept, and a listening client whose
// server goes away.
#include "data/streams.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "config/run_config.h"
#include "unit_support.h"

namespace {

void reset()
{
    reset_record(65536);
    run_config.af = AF_INET;
    run_config.domain = AF_INET;
}

// A listening TCP socket on 127.0.0.1 at a kernel-chosen port.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    Listener()
    {
        LoopbackListener l = loopback_listener(4);
        fd = l.fd;
        port = l.port();
    }
    ~Listener() { close(fd); }
};

// For a child: connects from addr to addr:port (a loopback address, host
// order), trying every 20 ms for 2 s; keeps the connection 0.3 s and exits
// 0, or exits 1 when no connect worked.
[[noreturn]] void connect_and_exit(uint16_t port, in_addr_t addr)
{
    for (int k = 0; k < 100; ++k) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(addr);
        sockaddr_in me = a;
        me.sin_port = 0;
        bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me);
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            usleep(300000);
            _exit(0);
        }
        close(s);
        usleep(20000);
    }
    _exit(1);
}

// A port on 127.0.0.1 where nothing listens.
uint16_t closed_port()
{
    Listener l;
    return l.port;
}

addrinfo* loopback()
{
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    addrinfo* ai = nullptr;
    getaddrinfo("127.0.0.1", nullptr, &hints, &ai);
    return ai;
}

// A classic transmitter's data stream 1 (the fallback of a client).
void transmitter_to(uint16_t port)
{
    reset();
    run_config.client = 1;
    run_config.port = port;
    run_config.stream_addrs[1] = loopback();
}

// Standard error of the calls made while it lives.
struct StderrCapture {
    std::string path = "/tmp/zarvel-streams-test-" + std::to_string(getpid());
    int saved = -1;
    StderrCapture()
    {
        fflush(stderr);
        saved = dup(2);
        int f = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(f, 2);
        close(f);
    }
    std::string text()
    {
        fflush(stderr);
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    ~StderrCapture()
    {
        fflush(stderr);
        dup2(saved, 2);
        close(saved);
        unlink(path.c_str());
    }
};

int get_int_option(int fd, int level, int name)
{
    int v = -1;
    socklen_t len = sizeof v;
    getsockopt(fd, level, name, &v, &len);
    return v;
}

struct OptionCase {
    const char* name;
    int tos;
    int nodelay;
};

class TransmitterOptions : public ::testing::TestWithParam<OptionCase> {};

// -c and -D are on the socket the transmitter connects.
TEST_P(TransmitterOptions, ReadBackFromConnectedSocket)
{
    Listener l;
    transmitter_to(l.port);
    run_config.tos = GetParam().tos;
    run_config.nodelay = GetParam().nodelay;
    ASSERT_EQ(setup_stream(1), StreamSetup::next);
    EXPECT_EQ(get_int_option(run_config.fd[1], IPPROTO_IP, IP_TOS), GetParam().tos);
    EXPECT_EQ(get_int_option(run_config.fd[1], IPPROTO_TCP, TCP_NODELAY) != 0,
              GetParam().nodelay != 0);
    EXPECT_EQ(run_config.num_connect_tries, 1);
    close(run_config.fd[1]);
    freeaddrinfo(run_config.stream_addrs[1]);
}

INSTANTIATE_TEST_SUITE_P(Cases, TransmitterOptions,
                         ::testing::Values(OptionCase{"plain", 0, 0}, OptionCase{"tos_0x10", 0x10, 0},
                                           OptionCase{"tos_0xb8_nodelay", 0xb8, 1},
                                           OptionCase{"nodelay", 0, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without a "tcp" entry in the protocols database TCP_NODELAY is not set,
// but the "nodelay" line of the last stream is still printed. The database
// is hidden by a bind mount in a mount namespace of the child's own.
TEST(TransmitterOptionsDeathTest, NodelayLineWithoutProtocolEntry)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    Listener l;
    transmitter_to(l.port);
    run_config.nodelay = 1;
    run_config.nstream = 1;
    run_config.brief = 0;
    EXPECT_EXIT(
        {
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("/dev/null", "/etc/protocols", nullptr, MS_BIND, nullptr) != 0) {
                fprintf(stderr, "no mount namespace\n");
                _exit(2);
            }
            if (getprotobyname("tcp") != nullptr) {
                fprintf(stderr, "tcp entry still found\n");
                _exit(2);
            }
            dup2(2, 1);
            setup_stream(1);
            fflush(stdout);
            fprintf(stderr, "TCP_NODELAY=%d\n",
                    get_int_option(run_config.fd[1], IPPROTO_TCP, TCP_NODELAY));
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "zarvel-t: v5.5.5: nodelay\n(.|\n)*TCP_NODELAY=0\n");
    freeaddrinfo(run_config.stream_addrs[1]);
}

int kernel_cap(const char* path)
{
    std::ifstream in(path);
    int v = 0;
    in >> v;
    return v;
}

struct WindowCase {
    const char* name;
    int trans;
    int braindead;
    bool send_warning;
    bool receive_warning;
};

class WindowWarnings : public ::testing::TestWithParam<WindowCase> {};

// A window the kernel caps (it doubles a request and stops at the
// *mem_max sysctl) warns on the side that uses it, or on both with -wb.
TEST_P(WindowWarnings, WarnWhenReadBackBelowRequest)
{
    const WindowCase& wc = GetParam();
    int cap = std::max(kernel_cap("/proc/sys/net/core/wmem_max"),
                       kernel_cap("/proc/sys/net/core/rmem_max"));
    ASSERT_GT(cap, 0);
    Listener l;
    transmitter_to(l.port);
    run_config.udp = 1;  // a bound datagram socket is enough for the read-back
    run_config.trans = wc.trans;
    run_config.braindead = wc.braindead;
    run_config.sendwin = run_config.rcvwin = 3 * cap;
    StderrCapture cap_err;
    ASSERT_EQ(setup_stream(1), StreamSetup::next);
    std::string text = cap_err.text();
    const char* role = wc.trans ? "zarvel-t" : "zarvel-r";
    EXPECT_EQ(text.find(std::string(role) + ": Warning: send window size ") != std::string::npos,
              wc.send_warning)
        << text;
    EXPECT_EQ(text.find(std::string(role) + ": Warning: receive window size ") != std::string::npos,
              wc.receive_warning)
        << text;
    if (wc.send_warning) {
        char expect[128];
        snprintf(expect, sizeof expect, "send window size %d < requested window size %d\n",
                 run_config.sendwinval, 3 * cap);
        EXPECT_NE(text.find(expect), std::string::npos) << text;
    }
    EXPECT_EQ(run_config.origsendwin, run_config.sendwinval);
    EXPECT_EQ(run_config.firsttime, 0);
    close(run_config.fd[1]);
    freeaddrinfo(run_config.stream_addrs[1]);
}

INSTANTIATE_TEST_SUITE_P(Cases, WindowWarnings,
                         ::testing::Values(WindowCase{"transmitter", 1, 0, true, false},
                                           WindowCase{"receiver", 0, 0, false, true},
                                           WindowCase{"transmitter_braindead", 1, 1, true, true},
                                           WindowCase{"receiver_braindead", 0, 1, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A window read back at or above 0.98 of the request does not warn.
TEST(WindowWarnings, GrantedWindowDoesNotWarn)
{
    Listener l;
    transmitter_to(l.port);
    run_config.sendwin = run_config.rcvwin = 65536;
    run_config.format = FMT_PARSE;
    StderrCapture cap_err;
    ASSERT_EQ(setup_stream(1), StreamSetup::next);
    EXPECT_EQ(cap_err.text(), "");
    EXPECT_GE(run_config.sendwinval, 65536);
    close(run_config.fd[1]);
    freeaddrinfo(run_config.stream_addrs[1]);
}

// -M: the warning (in its parse form with -fparse), TCP_MAXSEG set before
// the connect, the segment size read back on the last stream.
TEST(MaximumSegmentSize, SetBeforeConnectAndReadBack)
{
    Listener l;
    transmitter_to(l.port);
    run_config.datamss = 1000;
    run_config.format = FMT_PARSE;
    StderrCapture cap_err;
    ASSERT_EQ(setup_stream(1), StreamSetup::next);
    EXPECT_EQ(cap_err.text(),
              "zarvel-t: Warning=\"setting_maximum_segment_size_not_supported_on_windows\"\n");
    EXPECT_GT(run_config.datamss, 0);
    EXPECT_LE(run_config.datamss, 1000);
    close(run_config.fd[1]);
    freeaddrinfo(run_config.stream_addrs[1]);
}

// A size the kernel refuses (EINVAL) is only remembered at first and tried
// again once connected; refused again, it is fatal. A listening transmitter
// (-F) warns too and retries on the listening and on the accepted socket.
TEST(MaximumSegmentSizeDeathTest, RefusedSizeIsFatalOnceConnected)
{
    const char* expect =
        "^zarvel-t: Warning: setting maximum segment size not supported on windows\n"
        "zarvel-t: v5.5.5: Error: setting maximum segment size not supported on this OS: "
        "Invalid argument\nerrno=22\n$";
    for (bool listening : {false, true}) {
        SCOPED_TRACE(listening ? "listening" : "connecting");
        Listener l;
        transmitter_to(l.port);
        run_config.datamss = 10;  // below the kernel's least segment size
        if (listening) {
            run_config.reverse = 1;
            run_config.port = closed_port();
        }
        EXPECT_EXIT(
            {
                if (listening && fork() == 0) connect_and_exit(run_config.port, INADDR_LOOPBACK);
                setup_stream(1);
                _exit(0);
            },
            ::testing::ExitedWithCode(1), expect);
        freeaddrinfo(run_config.stream_addrs[1]);
    }
}

// -a: a refused control connection is retried until 5 connects in all; a
// transmitting client then falls back to classic mode.
TEST(ControlConnect, RetriesFiveConnectsInAllThenFallsBack)
{
    for (int retry : {0, 1}) {
        reset();
        run_config.clientserver = 1;
        run_config.client = 1;
        run_config.start_idx = 0;
        run_config.ctlport = closed_port();
        run_config.port = static_cast<uint16_t>(run_config.ctlport + 1);
        run_config.retry_server = retry;
        run_config.stream_addrs[0] = loopback();
        int restarts = 0;
        StderrCapture cap_err;
        StreamSetup step;
        while ((step = setup_stream(0)) == StreamSetup::restart && restarts < 10) ++restarts;
        EXPECT_EQ(step, StreamSetup::next);
        EXPECT_EQ(restarts, retry ? 4 : 0);
        EXPECT_EQ(run_config.num_connect_tries, retry ? 5 : 1);
        EXPECT_EQ(run_config.clientserver, 0);
        EXPECT_EQ(run_config.client, 0);
        EXPECT_EQ(cap_err.text(),
                  "zarvel-t: Info: attempting to switch to deprecated \"classic\" mode\n"
                  "zarvel-t: Info: will use less reliable transmitter side statistics\n");
        close(run_config.fd[0]);
        freeaddrinfo(run_config.stream_addrs[0]);
    }
}

TEST(ControlConnectDeathTest, ReceiverWithoutServerIsFatal)
{
    reset();
    run_config.clientserver = 1;
    run_config.client = 1;
    run_config.trans = 0;
    run_config.ctlport = closed_port();
    run_config.stream_addrs[0] = loopback();
    EXPECT_EXIT(setup_stream(0), ::testing::ExitedWithCode(1),
                "zarvel-r: v5.5.5: Error: connect: Connection refused\nerrno=111\n");
}

// A server receiver gives a data connection 5 seconds, then closes what it
// opened and abandons the test; its SIGALRM action is back afterwards.
TEST(ServerDataAccept, AbandonedAfterFiveSeconds)
{
    reset();
    run_config.clientserver = 1;
    run_config.client = 0;
    run_config.trans = 0;
    run_config.port = closed_port();
    run_config.fd[0] = -1;
    signal(SIGALRM, SIG_IGN);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(setup_stream(1), StreamSetup::abandon);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(took, 4.9);
    EXPECT_LT(took, 9.0);
    EXPECT_EQ(fcntl(run_config.fd[1], F_GETFD), -1) << "listening socket left open";
    struct sigaction now;
    sigaction(SIGALRM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    signal(SIGALRM, SIG_DFL);
    EXPECT_STREQ(run_config.hostbuf, "0.0.0.0");
}

// A server that fails to connect back to its client abandons the test.
TEST(ServerDataConnect, FailedConnectAbandons)
{
    reset();
    run_config.clientserver = 1;
    run_config.client = 0;
    run_config.trans = 1;
    run_config.port = closed_port();
    inet_pton(AF_INET, "127.0.0.1", &run_config.clientaddr);
    EXPECT_EQ(setup_stream(1), StreamSetup::abandon);
    EXPECT_EQ(fcntl(run_config.fd[1], F_GETFD), -1);
    EXPECT_STREQ(run_config.host, "127.0.0.1");
}

// A client that listens for the server's data connection ends when the
// control connection ends instead of waiting for ever; what the server wrote
// before is shown.
TEST(ClientDataAcceptDeathTest, EndsWhenServerClosesControlConnection)
{
    reset();
    run_config.clientserver = 1;
    run_config.client = 1;
    run_config.trans = 0;
    run_config.port = closed_port();
    EXPECT_EXIT(
        {
            int ctl[2];
            socketpair(AF_UNIX, SOCK_STREAM, 0, ctl);
            dup2(ctl[0], 0);
            if (fork() == 0) {
                usleep(200000);
                write(ctl[1], "zarvel-t: a line before\n", 24);
                usleep(200000);
                _exit(0);
            }
            close(ctl[1]);
            setup_stream(1);
        },
        ::testing::ExitedWithCode(1), "zarvel-t: a line before\n(.|\n)*server aborted connection");
}

// Stream 0 of a server: the client's address is kept for the data streams.
TEST(ServerControlAccept, RecordsClientAddress)
{
    reset();
    run_config.clientserver = 1;
    run_config.ctlport = closed_port();
    pid_t child = fork();
    if (child == 0) connect_and_exit(run_config.ctlport, 0x7f000002);  // 127.0.0.2 to tell it apart
    ASSERT_EQ(setup_stream(0), StreamSetup::next);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &run_config.clientaddr, text, sizeof text);
    EXPECT_STREQ(text, "127.0.0.2");
    EXPECT_EQ(run_config.af, AF_INET);
    EXPECT_EQ(run_config.firsttime, 0);
    int st;
    waitpid(child, &st, 0);
    EXPECT_EQ(WEXITSTATUS(st), 0);
    close(run_config.fd[0]);
}

}  // namespace
