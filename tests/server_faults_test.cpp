// The fault matrix: hostile fake clients (a connection that stays silent,
// drips its greeting, sends a megabyte line or NUL bytes, resets at once,
// stops at the data set-up, at the transfer or at the results) and real
// clients killed with SIGKILL during TCP, UDP and interval transfers in
// each direction, against every server variant. A listening server lets
// go of the hostile connection within its deadline or idle limit plus a
// second, keeps its descriptor count and serves a clean test next; a -1 or
// inetd-started server ends with status 0 or 1, never by a signal. Then
// real clients killed during a third party run and a route trace.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <memory>

#include "server_peers.h"

namespace {

// Deadlines the servers run with, so the matrix stays fast.
constexpr int handshake_s = 1;  // --handshake-timeout
constexpr int idle_s = 1;       // --idle-data-timeout

enum class Mode { forking, single_threaded, nofork, oneshot, inetd };

const char* mode_name(Mode m)
{
    switch (m) {
    case Mode::forking: return "forking";
    case Mode::single_threaded: return "single_threaded";
    case Mode::nofork: return "nofork";
    case Mode::oneshot: return "oneshot";
    case Mode::inetd: return "inetd";
    }
    return "?";
}

enum class Act {
    silent,             // connects and sends nothing
    greeting_only,      // greets, then nothing
    drip,               // the greeting one byte every 150 ms
    huge_line,          // greets, then a line of 1 MB
    nul_bytes,          // greets, then a request with NUL bytes in it
    reset_at_connect,   // connects and resets at once
    stop_at_data_setup, // "OK", then never opens the data connection
    stop_sending,       // opens the data connection and sends nothing
    stop_at_results,    // sends its data, then never reads the results
    never_reads,        // asks for 1 ms reports with a tiny window, trickles data, never reads
    kill_tcp_tx,        // a real client killed during a TCP transfer ...
    kill_tcp_rx,
    kill_udp_tx,
    kill_udp_rx,
    kill_interval,      // ... and during one with interval reports
};

struct Row {
    const char* name;
    Act act;
    std::vector<std::string> client;  // real-client rows: the client's options
    double bound;                     // seconds the server may keep the connection
};

const std::vector<Row>& rows()
{
    static const std::vector<Row> all = {
        {"silent", Act::silent, {}, handshake_s + 1},
        {"greeting_only", Act::greeting_only, {}, handshake_s + 1},
        {"drip", Act::drip, {}, handshake_s + 1},
        {"huge_line", Act::huge_line, {}, handshake_s + 1},
        {"nul_bytes", Act::nul_bytes, {}, handshake_s + 1},
        {"reset_at_connect", Act::reset_at_connect, {}, handshake_s + 1},
        // The server waits 5 seconds for a data connection.
        {"stop_at_data_setup", Act::stop_at_data_setup, {}, 5 + 1},
        // The idle-data check runs once a period and gives up after the next.
        {"stop_sending", Act::stop_sending, {}, 2 * idle_s + 1},
        {"stop_at_results", Act::stop_at_results, {}, handshake_s + 1},
        // The reports fill both ends' buffers within a second or two; the
        // connection then takes nothing for the handshake deadline.
        {"never_reads", Act::never_reads, {}, handshake_s + 5},
        {"kill_tcp_tx", Act::kill_tcp_tx, {"-T", "10"}, 1},
        {"kill_tcp_rx", Act::kill_tcp_rx, {"-r", "-T", "10"}, 1},
        {"kill_udp_tx", Act::kill_udp_tx, {"-u", "-T", "10"}, 2 * idle_s + 1},
        {"kill_udp_rx", Act::kill_udp_rx, {"-u", "-r", "-T", "10"}, 2 * idle_s + 1},
        {"kill_interval", Act::kill_interval, {"-i", "0.5", "-T", "10"}, 1},
    };
    return all;
}

bool real_client(Act a) { return a >= Act::kill_tcp_tx; }

const std::vector<std::string> deadlines = {"--handshake-timeout", std::to_string(handshake_s),
                                              "--idle-data-timeout", std::to_string(idle_s)};

bool send_quietly(int fd, const std::string& data)
{
    return send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

// True once no TCP socket with local port ctl or ctl + 1 is still held open
// by the server (established, closing by the peer, half-open) and no UDP
// socket is bound to ctl + 1.
bool server_let_go(int ctl, int timeout_ms)
{
    for (int waited = 0; waited <= timeout_ms; waited += 20) {
        bool held = false;
        for (const zt::NetSocket& s : zt::net_sockets("tcp")) {
            bool ours = s.port == ctl || s.port == ctl + 1;
            if (ours && (s.state == 0x01 || s.state == 0x03 || s.state == 0x08)) held = true;
        }
        if (!held && !zt::wait_udp(ctl + 1, 0)) return true;
        usleep(20000);
    }
    return false;
}

// The parameter line of a transmitting 5.5.5 client with data port data.
std::string request(int data)
{
    zt::ParamLine l;
    l.port = data;
    return l.text();
}

// Greets and reads the server's answer.
void greet(int fd)
{
    send_quietly(fd, "HELO zarvel v5.5.5\n");
    std::string line;
    zt::read_line(fd, line, 5000);
}

// The hostile side of a row: a fake client on ctl (its sockets are kept in
// ctl_fd and data_fd) or a real client.
struct Hostile {
    int ctl_fd = -1;
    int data_fd = -1;
    zt::Proc client;
    std::thread writer;

    ~Hostile()
    {
        if (ctl_fd >= 0) shutdown(ctl_fd, SHUT_RDWR);
        if (data_fd >= 0) shutdown(data_fd, SHUT_RDWR);
        if (writer.joinable()) writer.join();
        if (data_fd >= 0) close(data_fd);
        if (ctl_fd >= 0) close(ctl_fd);
    }
};

// Connects (or starts the real client); the first step of every row.
void connect_hostile(const Row& r, int p, Hostile& h)
{
    if (real_client(r.act)) {
        h.client = zt::start(zt::client_args(p, p + 1, r.client));
    } else if (r.act == Act::never_reads) {
        // The receive buffer is set before the connect, so the window stays small.
        h.ctl_fd = socket(AF_INET, SOCK_STREAM, 0);
        int small = 2048;
        setsockopt(h.ctl_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(p));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(h.ctl_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(h.ctl_fd);
            h.ctl_fd = -1;
        }
    } else {
        h.ctl_fd = zt::tcp_connect(p);
    }
}

// The rest of the row once the server has the connection.
void act(const Row& r, int p, Hostile& h)
{
    int fd = h.ctl_fd;
    switch (r.act) {
    case Act::silent:
        break;
    case Act::greeting_only:
        greet(fd);
        break;
    case Act::drip:
        h.writer = std::thread([fd] {
            const std::string hello = "HELO zarvel v5.5.5\n";
            for (char ch : hello) {
                if (!send_quietly(fd, std::string(1, ch))) return;
                usleep(150000);
            }
        });
        break;
    case Act::huge_line:
        greet(fd);
        h.writer = std::thread([fd] { send_quietly(fd, std::string(1 << 20, 'x') + "\n"); });
        break;
    case Act::nul_bytes: {
        greet(fd);
        std::string line = request(p + 1);
        line[7] = '\0';
        line[30] = '\0';
        send_quietly(fd, line);
        break;
    }
    case Act::reset_at_connect: {
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(fd);
        h.ctl_fd = -1;
        break;
    }
    case Act::stop_at_data_setup:
    case Act::stop_sending:
    case Act::stop_at_results:
    case Act::never_reads: {
        greet(fd);
        zt::ParamLine l;
        l.port = p + 1;
        if (r.act == Act::never_reads) l.interval = "0.001000";
        send_quietly(fd, l.text());
        std::string ok;
        zt::read_line(fd, ok, 5000);
        if (r.act == Act::stop_at_data_setup) break;
        usleep(100000);
        h.data_fd = zt::tcp_connect(p + 1);
        if (r.act == Act::stop_sending) break;
        if (r.act == Act::never_reads) {
            // A kilobyte every 50 ms for up to 30 s, until the server lets go.
            int data = h.data_fd;
            h.writer = std::thread([data] {
                for (int i = 0; i < 600; ++i) {
                    if (!send_quietly(data, std::string(1024, 'y'))) return;
                    usleep(50000);
                }
            });
            break;
        }
        send_quietly(h.data_fd, std::string(1 << 20, 'y'));
        close(h.data_fd);
        h.data_fd = -1;
        break;
    }
    default: {
        // A real client: killed once its data is flowing.
        bool udp = r.act == Act::kill_udp_tx || r.act == Act::kill_udp_rx;
        if (udp) {
            zt::wait_udp(p + 1, 5000);
            usleep(500000);
        } else {
            zt::wait_established(p + 1, 5000);
            usleep(200000);
        }
        kill(h.client.pid, SIGKILL);
        zt::wait(h.client, 5000);
        break;
    }
    }
}

struct Case {
    Mode mode;
    size_t row;
};

std::string case_name(const Case& k) { return std::string(mode_name(k.mode)) + "_" + rows()[k.row].name; }

void PrintTo(const Case& k, std::ostream* os) { *os << case_name(k); }

class Faults : public ::testing::TestWithParam<Case> {};

void expect_clean_test(int p)
{
    zt::Result c = zt::run(zt::client_args(p, p + 3, {"-T", "1"}), 20000);
    EXPECT_TRUE(c.exited && c.status == 0) << c;
    double mb = 0, sec = 0;
    EXPECT_TRUE(peers::brief_figures(c.out, false, mb, sec)) << c;
}

TEST_P(Faults, ServerLetsGoAndGoesOn)
{
    const Case& k = GetParam();
    const Row& r = rows()[k.row];
    int p = zt::port_block(4);
    std::vector<std::string> args = {"-P", std::to_string(p), "-p", std::to_string(p + 1)};
    args.insert(args.end(), deadlines.begin(), deadlines.end());

    if (k.mode == Mode::oneshot || k.mode == Mode::inetd) {
        zt::Proc server;
        int lfd = -1;
        if (k.mode == Mode::oneshot) {
            args.insert(args.begin(), {"-1", "--nofork"});
            server = zt::start(args);
            ASSERT_TRUE(zt::wait_listen(p, 5000));
        } else {
            lfd = zt::tcp_listen(p);
            ASSERT_GE(lfd, 0);
        }
        Hostile h;
        connect_hostile(r, p, h);
        if (k.mode == Mode::inetd) {
            // What inetd does: the accepted connection on descriptors 0 and 1.
            int conn = zt::accept_timeout(lfd, 5000);
            ASSERT_GE(conn, 0);
            args.insert(args.begin(), "-S");
            server = zt::start(args, {.stdin_fd = conn, .fds = {{1, conn}}});
            close(conn);
            close(lfd);
        } else {
            ASSERT_TRUE(peers::accepted(p, 5000));
        }
        act(r, p, h);
        zt::Result s = zt::wait(server, static_cast<int>(r.bound * 1000) + 5000);
        EXPECT_TRUE(s.exited && (s.status == 0 || s.status == 1)) << s;
        EXPECT_FALSE(s.signaled) << s;
        return;
    }

    peers::Variant v = k.mode == Mode::forking           ? peers::Variant::forking
                       : k.mode == Mode::single_threaded ? peers::Variant::single_threaded
                                                         : peers::Variant::nofork;
    peers::Server s(v, p, deadlines);
    pid_t listener = s.pid;
    ASSERT_GT(listener, 0);
    ASSERT_TRUE(zt::wait_listen(p, 5000));
    expect_clean_test(p);  // warm-up
    ASSERT_TRUE(zt::wait_listen(p, 5000));
    int fds = peers::fd_count(listener);

    {
        Hostile h;
        connect_hostile(r, p, h);
        if (!real_client(r.act)) {
            ASSERT_TRUE(peers::accepted(p, 5000));
        }
        act(r, p, h);
        auto t0 = peers::Clock::now();
        EXPECT_TRUE(server_let_go(p, static_cast<int>(r.bound * 1000) + 1000)) << "held after "
                                                                               << peers::seconds_since(t0);
        EXPECT_LE(peers::seconds_since(t0), r.bound + 1.0);
    }
    ASSERT_TRUE(zt::wait_listen(p, 5000));
    expect_clean_test(p);
    EXPECT_TRUE(peers::fd_count_within(listener, fds, 2000)) << peers::fd_count(listener) << " != " << fds;
    EXPECT_TRUE(peers::alive(listener));
}

std::vector<Case> cases()
{
    std::vector<Case> all;
    for (Mode m : {Mode::forking, Mode::single_threaded, Mode::nofork, Mode::oneshot, Mode::inetd})
        for (size_t i = 0; i < rows().size(); ++i) all.push_back({m, i});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Matrix, Faults, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return case_name(info.param); });

// A real client killed with SIGKILL while the server runs an outside program
// for it: a third party run (against a server on the default port of the
// same network namespace) or a route trace (a stand-in tracer that sleeps
// far beyond the test). The server looks at its control connection every
// 10 seconds while the program runs, then interrupts it: within 12 seconds
// of the kill the per-client process and the program are gone, and the
// listener holds its descriptors of before and serves a clean test.
enum class Outside { third_party, trace };

struct OutsideCase {
    peers::Variant variant;
    Outside what;
};

std::string outside_name(const OutsideCase& k)
{
    return std::string(peers::variant_name(k.variant)) + (k.what == Outside::third_party ? "_third_party" : "_trace");
}

void PrintTo(const OutsideCase& k, std::ostream* os) { *os << outside_name(k); }

class OutsideFaults : public ::testing::TestWithParam<OutsideCase> {};

constexpr double watch_bound = 12.0;  // the 10-second look, the run's two SIGINTs a second apart

// True once the test's only live processes (its children and theirs) are
// the pids in keep.
bool only_left(const std::vector<pid_t>& keep, int timeout_ms)
{
    for (int waited = 0; waited <= timeout_ms; waited += 50) {
        bool extra = false;
        for (pid_t c : zt::children()) {
            bool kept = std::find(keep.begin(), keep.end(), c) != keep.end();
            if (!kept || !zt::children_of(c).empty()) extra = true;
        }
        if (!extra) return true;
        usleep(50000);
    }
    return false;
}

TEST_P(OutsideFaults, KilledClientFreesTheServer)
{
    const OutsideCase& k = GetParam();
    zt::Netns ns;
    peers::StandIns tracer;
    tracer.add("traceroute", "echo server tracing $1\nexec sleep 60\n");
    peers::StandIns client_tracer;
    client_tracer.add("traceroute", "echo client tracing $1\n");
    // The built program first (the third party run), then the tracer.
    zt::StartOptions so{.netns = ns.name, .env = {"PATH=" + zt::zarvel_bin_dir() + ":" + tracer.dir + ":/usr/bin:/bin"}};

    // The third host: a nofork server on the default ports.
    zt::Proc third = ns.start({"-S", "--nofork"});
    ASSERT_TRUE(ns.wait_listen(5000, 5000));
    std::vector<std::string> args = {"-P", "5100", "-p", "5102"};
    zt::Proc oneshot;
    std::unique_ptr<peers::Server> listening;
    pid_t server = -1;
    if (k.variant == peers::Variant::oneshot) {
        args.insert(args.begin(), {"-1", "--nofork"});
        oneshot = zt::start(args, so);
        server = oneshot.pid;
    } else {
        listening = std::make_unique<peers::Server>(k.variant, 5100, std::vector<std::string>{"-p", "5102"}, so);
        server = listening->pid;
    }
    ASSERT_GT(server, 0);
    ASSERT_TRUE(ns.wait_listen(5100, 5000));
    int fds = peers::fd_count(server);

    // Its own session, so the kill takes the whole client: the process the
    // user started and its relay of the server's lines.
    std::vector<std::string> cargs = {"/usr/bin/setsid", zt::zarvel_bin(), "-P", "5100", "-p", "5102"};
    if (k.what == Outside::third_party)
        cargs.insert(cargs.end(), {"-v", "-T", "30", "127.0.0.1", "127.0.0.1"});
    else
        cargs.insert(cargs.end(), {"-xt", "127.0.0.1"});
    zt::Proc c = zt::start_cmd(cargs, {.netns = ns.name, .env = {client_tracer.path()}});
    // The run's first lines, or the server's trace, have reached the client.
    const char* running = k.what == Outside::third_party ? "zarvel-t: connect to" : "server tracing 127.0.0.1";
    ASSERT_TRUE(zt::wait_output(c, running, 10000)) << zt::peek_out(c);
    usleep(500000);
    auto t0 = peers::Clock::now();
    kill(-c.pid, SIGKILL);
    zt::wait(c, 5000);

    int bound_ms = static_cast<int>(watch_bound * 1000);
    if (k.variant == peers::Variant::oneshot) {
        zt::Result r = zt::wait(oneshot, bound_ms);
        EXPECT_TRUE(r.exited && (r.status == 0 || r.status == 1)) << r;
        EXPECT_FALSE(r.signaled) << r;
        EXPECT_TRUE(only_left({third.pid}, 2000));
        return;
    }
    EXPECT_TRUE(only_left({third.pid, server}, bound_ms)) << "left after " << peers::seconds_since(t0);
    EXPECT_TRUE(peers::fd_count_within(server, fds, 2000)) << peers::fd_count(server) << " != " << fds;
    EXPECT_LE(peers::seconds_since(t0), watch_bound + 1.0);
    ASSERT_TRUE(ns.wait_listen(5100, 5000));
    zt::Result clean = ns.zarvel({"-P", "5100", "-p", "5102", "-T", "1", "127.0.0.1"}, 20000);
    EXPECT_TRUE(clean.exited && clean.status == 0) << clean;
    double mb = 0, sec = 0;
    EXPECT_TRUE(peers::brief_figures(clean.out, false, mb, sec)) << clean;
    EXPECT_TRUE(peers::fd_count_within(server, fds, 2000)) << peers::fd_count(server) << " != " << fds;
    EXPECT_TRUE(peers::alive(server));
}

std::vector<OutsideCase> outside_cases()
{
    std::vector<OutsideCase> all;
    for (peers::Variant v : {peers::Variant::forking, peers::Variant::single_threaded, peers::Variant::nofork,
                             peers::Variant::oneshot})
        for (Outside w : {Outside::third_party, Outside::trace}) all.push_back({v, w});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Matrix, OutsideFaults, ::testing::ValuesIn(outside_cases()),
                         [](const auto& info) { return outside_name(info.param); });

}  // namespace
