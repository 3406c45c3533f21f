// Helpers shared by the unit tests beside the code: descriptor 0 replaced,
// a command line, output capture, the record reset, a UDP socket and TCP
// listeners and connections on loopback, a SIGALRM ticker, and the feeder
// and reader children that sit at the far end of a pipe or socket.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "config/run_config.h"

// Puts a descriptor on 0 for the life of the object.
struct Stdin {
    int saved;
    explicit Stdin(int fd) : saved(dup(0))
    {
        dup2(fd, 0);
        close(fd);
    }
    ~Stdin()
    {
        dup2(saved, 0);
        close(saved);
    }
};

// A command line for the option and argument checks: "zarvel" and the
// words, as argc and a null-ended argv that stay valid while it lives.
struct Argv {
    std::vector<std::string> text;
    std::vector<char*> ptrs;
    explicit Argv(std::vector<std::string> words) : text(std::move(words))
    {
        text.insert(text.begin(), "zarvel");
        for (std::string& s : text) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(text.size()); }
    char** argv() { return ptrs.data(); }
};

// Runs a step with standard output (fd 1) or standard error (fd 2) sent to a
// temporary file and returns what it wrote. Both streams are flushed around
// the step so nothing buffered before or during it lands on the wrong side.
template <typename Step>
std::string capture_output(int fd, Step step)
{
    fflush(stdout);
    fflush(stderr);
    int saved = dup(fd);
    FILE* tmp = tmpfile();
    if (saved < 0 || !tmp) {
        if (saved >= 0) close(saved);
        if (tmp) fclose(tmp);
        return "<capture failed>";
    }
    dup2(fileno(tmp), fd);
    step();
    fflush(stdout);
    fflush(stderr);
    dup2(saved, fd);
    close(saved);
    std::string out;
    rewind(tmp);
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, tmp)) > 0) out.append(chunk, n);
    fclose(tmp);
    return out;
}

template <typename Step>
std::string capture_stdout(Step step)
{
    return capture_output(1, step);
}

// A fresh record whose buf is a test-owned buffer of at least 1024 bytes
// (buflen bytes are used), every byte set to fill.
inline void reset_record(int buflen, char fill = 0)
{
    static std::vector<char> buffer;
    run_config = RunConfig{};
    run_config.buflen = buflen;
    run_config.mallocsize = buflen > 1024 ? buflen : 1024;
    buffer.assign(static_cast<size_t>(run_config.mallocsize), fill);
    run_config.buf = buffer.data();
}

// A UDP socket bound to 127.0.0.1 on a port of the kernel's choice; addr is
// where a sender aims. rcvbuf > 0 asks for that receive buffer (bursts of
// datagrams then wait instead of being dropped).
struct UdpSocket {
    int fd = -1;
    sockaddr_in addr = {};

    explicit UdpSocket(int rcvbuf = 0)
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    }
    ~UdpSocket() { close(fd); }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // The next waiting datagram, "<none>" when there is none (datagrams
    // longer than limit are cut).
    std::string next(size_t limit = 2000) const
    {
        std::vector<char> b(limit);
        ssize_t n = recv(fd, b.data(), b.size(), MSG_DONTWAIT);
        return n < 0 ? std::string("<none>") : std::string(b.data(), static_cast<size_t>(n));
    }
    // Every datagram waiting now, in arrival order.
    std::vector<std::string> drain() const
    {
        std::vector<std::string> got;
        std::vector<char> b(70000);
        ssize_t n;
        while ((n = recv(fd, b.data(), b.size(), MSG_DONTWAIT)) >= 0)
            got.emplace_back(b.data(), static_cast<size_t>(n));
        return got;
    }
    // True when another datagram is still waiting (one is taken to see it).
    bool pending() const
    {
        char b[8];
        return recv(fd, b, sizeof b, MSG_DONTWAIT) >= 0;
    }
};

// A TCP socket listening on 127.0.0.1 at a port of the kernel's choice. The
// caller closes fd; at is where to connect; bound is bind's result.
struct LoopbackListener {
    int fd = -1;
    sockaddr_in at = {};
    int bound = -1;
    uint16_t port() const { return ntohs(at.sin_port); }
};

inline LoopbackListener loopback_listener(int backlog = 1)
{
    LoopbackListener l;
    l.fd = socket(AF_INET, SOCK_STREAM, 0);
    l.at.sin_family = AF_INET;
    l.at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    l.bound = bind(l.fd, reinterpret_cast<sockaddr*>(&l.at), sizeof l.at);
    listen(l.fd, backlog);
    socklen_t len = sizeof l.at;
    getsockname(l.fd, reinterpret_cast<sockaddr*>(&l.at), &len);
    return l;
}

// The two ends of a TCP connection over loopback, which the caller closes:
// client connected, server accepted. bound and connected are the results of
// the listener's bind and of the connect.
struct LoopbackTcp {
    int client = -1, server = -1;
    int bound = -1, connected = -1;
};

// prepare(client) runs on the connecting socket before its connect (a
// segment size to clamp, a source address to bind). The listener is closed
// once the connection is accepted.
template <typename Prepare>
LoopbackTcp loopback_tcp(Prepare prepare)
{
    LoopbackListener l = loopback_listener();
    LoopbackTcp t;
    t.bound = l.bound;
    t.client = socket(AF_INET, SOCK_STREAM, 0);
    prepare(t.client);
    t.connected = connect(t.client, reinterpret_cast<sockaddr*>(&l.at), sizeof l.at);
    t.server = accept(l.fd, nullptr, nullptr);
    close(l.fd);
    return t;
}

inline LoopbackTcp loopback_tcp()
{
    return loopback_tcp([](int) {});
}

inline void ignore_tick(int) {}

// SIGALRM every usec microseconds to a handler that does nothing, with the
// sigaction flags given (0: slow calls return early or fail with EINTR), for
// the life of the object; the old handler and a stopped timer afterwards.
struct Ticker {
    struct sigaction old = {};
    explicit Ticker(long usec, int flags = 0)
    {
        struct sigaction sa = {};
        sa.sa_handler = ignore_tick;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = flags;
        sigaction(SIGALRM, &sa, &old);
        itimerval tick = {{0, usec}, {0, usec}};
        setitimer(ITIMER_REAL, &tick, nullptr);
    }
    ~Ticker()
    {
        itimerval off = {};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old, nullptr);
    }
    Ticker(const Ticker&) = delete;
    Ticker& operator=(const Ticker&) = delete;
};

// n bytes of a fixed pseudo-random sequence (xorshift), the same every run.
inline std::string random_bytes(size_t n)
{
    std::string s(n, '\0');
    uint32_t x = 2463534242u;
    for (auto& ch : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        ch = static_cast<char>(x);
    }
    return s;
}

// A child that closes other_end, writes data to fd in pieces of at most
// chunk bytes with pause_us between them, and exits 0 (1 when a write
// fails). The parent closes fd afterwards as its flow needs.
inline pid_t feeder_child(int fd, int other_end, const std::string& data, size_t chunk,
                          useconds_t pause_us)
{
    pid_t pid = fork();
    if (pid != 0) return pid;
    if (other_end >= 0) close(other_end);
    size_t off = 0;
    while (off < data.size()) {
        ssize_t w = write(fd, data.data() + off, std::min(chunk, data.size() - off));
        if (w <= 0) _exit(1);
        off += static_cast<size_t>(w);
        if (pause_us > 0) usleep(pause_us);
    }
    _exit(0);
}

// A child that closes other_end, reads fd to its end in reads of chunk bytes
// with pause_us after each (a slow reader), and exits 0 when good(got)
// holds for everything it read, else 2.
template <typename Good>
pid_t reader_child(int fd, int other_end, size_t chunk, useconds_t pause_us, Good good)
{
    pid_t pid = fork();
    if (pid != 0) return pid;
    if (other_end >= 0) close(other_end);
    std::string got;
    std::vector<char> b(chunk);
    ssize_t n;
    while ((n = read(fd, b.data(), b.size())) > 0) {
        got.append(b.data(), static_cast<size_t>(n));
        if (pause_us > 0) usleep(pause_us);
    }
    _exit(good(got) ? 0 : 2);
}

// Waits for a child; true when it exited with status 0.
inline bool child_exited_ok(pid_t pid)
{
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return false;
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}
