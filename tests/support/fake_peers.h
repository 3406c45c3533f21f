// Fake peers for what a real zarvel cannot show (an old or hostile server, a
// client that stops halfway): the arguments of a client under test, the
// parameter line a 5.5.5 client sends, a fake server that records the
// client's lines and drains its data, the real server in the foreground for
// a fake client, and that fake client; and a real classic pair.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "zarvel_test.h"

namespace zt {

using Args = std::vector<std::string>;

// A client of the server on control port ctlport and data port data: the
// ports, extra, the host 127.0.0.1 and, when given, a third host.
Args client_args(int ctlport, int data, Args extra, const char* third = nullptr);

// The parameter line of a 5.5.5 client, with the fields a test changes.
struct ParamLine {
    int buflen = 65536;
    unsigned long long nbuf = 2147483647ULL;
    int win = 0;
    int nstream = 1;
    unsigned long rate = 4294967295UL;
    int port = 5001;
    int trans = 1;
    const char* timeout = "10.000000";
    int udp = 0;
    const char* vers = "5.5.5";
    const char* interval = "0.000000";
    int reverse = 0;
    int traceroute = 0;

    // The keys every version sends, up to "vers = ..." (no newline).
    std::string base() const;
    // The whole line of a 5.5.5 client, newline included.
    std::string text() const;
};

// Reads a socket until it ends, in a thread; counts bytes and notes the end.
struct Drain {
    int fd = -1;
    std::atomic<unsigned long long> bytes{0};
    std::atomic<bool> ended{false};
    std::thread thread;

    void start(int sock);
    bool wait_end(int timeout_ms);
    ~Drain();
};

// The one result line of a server receiver: without a result line the
// client counts the test as failed.
inline constexpr char server_result_line[] =
    "zarvel-r: 0.0038 MB in 0.01 real seconds = 390.62 KB/sec = 3.2000 Mbps\n";

// A fake server. Its control listener exists before the client starts.
// Made with no ports it takes a block of its own and listens for data only
// where a test lets the client connect (listen_data); made with ports it
// listens on both at once, so the data port is ready before the verdict.
struct FakeServer {
    int ctl = -1;    // control port
    int data = -1;   // data port
    int lfd = -1;    // control listener
    int dlfd = -1;   // data listener
    int conn = -1;   // the accepted control connection
    std::string greeting_in, param_in;  // what handshake() read
    Drain drained;   // the data connection handshake() accepted

    FakeServer();
    FakeServer(int ctlport, int dataport);
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;
    ~FakeServer();

    bool accept_client(int ms = 5000);
    // The client's next line, with "<no line>" appended when none came whole.
    std::string line(int ms = 5000) const;
    void send(const std::string& s) const;
    void urgent(char byte) const;
    void listen_data();
    // Accepts the client's data connection and reads it to its end: the
    // bytes read, -1 when no connection came.
    long drain_data(int ms = 10000) const;
    // Accepts the client, answers its greeting with `greeting` and its
    // parameter line with `verdict`, then accepts the data connection and
    // drains it in the background (drained).
    bool handshake(const std::string& greeting = "HELO zarvel v5.5.5\n",
                   const std::string& verdict = "OK v5.5.5\n");
    // The server's final lines, then the end of the connection.
    void finish(const std::string& lines = server_result_line);
    void hang_up();
    // Ends the connection with a reset instead of a close.
    void reset();
};

// The real server in the foreground (--nofork) on a port block of its own:
// one client at a time, the per-client reset between them.
struct RealServer {
    int ctl = -1;
    int data = -1;
    Proc proc;

    explicit RealServer(Args extra = {});
    ~RealServer();
    // Its ports, then extra (the host is the caller's).
    Args client(Args extra) const;
};

// A fake client's opening: connects to ctlport, greets (when greet) and,
// once the greeting is answered, sends line and reads the verdict line.
// The control connection stays open (fd, -1 when the connect failed).
struct FakeClient {
    int fd = -1;
    std::string greeting_reply;
    std::string verdict;
};
FakeClient fake_client(int ctlport, const std::string& line, bool greet = true);

// A fake client's whole test against a real server: the opening, then one
// data connection of `bytes` bytes after an OK (none when negative), then
// the server's remaining lines.
struct Exchange {
    std::string greeting_reply, verdict, rest;
};
Exchange fake_client_test(const RealServer& srv, bool greet, const std::string& line, int bytes);

// A real classic receiver "-r PORTS extra" on a block of `ports` ports past
// the control port (-P), where nothing listens, so that a transmitter given
// PORTS falls back to classic mode. listening: its data port listened
// within 5 s.
struct ClassicReceiver {
    int base = -1;  // the control port; the data ports follow it
    Args ports;     // "-P base -p base+1"
    Proc proc;
    bool listening = false;
};
ClassicReceiver start_classic_receiver(const Args& extra, int ports = 1, StartOptions opts = {});

// A real classic pair: the receiver "-r PORTS rx_extra", then, once it
// listens, the transmitter "PORTS tx_extra 127.0.0.1"; both are waited for
// up to timeout_ms. listening is false (and a failure is recorded) when the
// receiver's port never listened.
struct ClassicPair {
    Result rx, tx;
    bool listening = false;
};
ClassicPair classic_pair(const Args& rx_extra, const Args& tx_extra, int ports = 1, int timeout_ms = 20000);

}  // namespace zt
