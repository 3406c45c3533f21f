// The bare loop the benchmark measures zarvel against: the same system calls
// zarvel makes per buffer, with nothing around them.
//   tcp-recv PORT BUFLEN NSTREAM          accept NSTREAM connections on 127.0.0.1,
//                                          read() them in turn (whole buffers
//                                          over several streams) until they end
//   tcp-send PORT BUFLEN NSTREAM SECONDS  connect, write() the streams in turn
//   udp-recv PORT BUFLEN                  blocking recvfrom() until an end datagram
//   udp-send PORT BUFLEN SECONDS          unconnected sendto(), then end datagrams
// Each side prints one line: bytes=N packets=N seconds=S (its own count and
// the time from its first to its last data call). The time limit is a
// SIGALRM that sets a flag, as in zarvel.
//   spawn FILE CORES PROGRAM ARGS...      runs any program pinned to CORES (one
//                                          core, or several as "0,1,2") and writes
//                                          its CPU time and peak RSS to FILE (its
//                                          reaped children, such as zarvel's
//                                          workers, included by wait4)
// The benchmark starts every side through spawn: a process forked from the
// harness itself would count the harness's memory in its peak RSS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

volatile std::sig_atomic_t stop = 0;

void on_alarm(int)
{
    stop = 1;
}

[[noreturn]] void die(const char* what)
{
    perror(what);
    exit(1);
}

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

sockaddr_in loopback(int port)
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

void arm(double seconds)
{
    signal(SIGALRM, on_alarm);
    itimerval it = {};
    it.it_value.tv_sec = static_cast<time_t>(seconds);
    it.it_value.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(it.it_value.tv_sec)) * 1e6);
    setitimer(ITIMER_REAL, &it, nullptr);
}

void report(unsigned long long bytes, unsigned long long packets, double seconds)
{
    printf("bytes=%llu packets=%llu seconds=%.6f\n", bytes, packets, seconds);
    fflush(stdout);
}

int tcp_recv(int port, int buflen, int nstream)
{
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    if (ls < 0) die("socket");
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(port);
    if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) die("bind");
    if (listen(ls, nstream) < 0) die("listen");
    std::vector<int> fds;
    for (int i = 0; i < nstream; ++i) {
        int fd = accept(ls, nullptr, nullptr);
        if (fd < 0) die("accept");
        fds.push_back(fd);
    }
    close(ls);
    std::vector<char> buf(static_cast<size_t>(buflen));
    unsigned long long bytes = 0, calls = 0;
    double t0 = 0, t1 = 0;
    size_t idx = 0;
    for (;;) {
        // Several streams are read in whole buffers, one stream as it comes,
        // as zarvel's receiver does.
        ssize_t got = 0;
        do {
            ssize_t n = read(fds[idx], buf.data() + got, static_cast<size_t>(buflen - got));
            ++calls;
            if (n < 0) die("read");
            if (n == 0) break;
            got += n;
        } while (nstream > 1 && got < buflen);
        if (got == 0) break;
        if (bytes == 0) t0 = now();
        t1 = now();
        bytes += static_cast<unsigned long long>(got);
        idx = (idx + 1) % fds.size();
    }
    report(bytes, calls, t1 - t0);
    return 0;
}

int tcp_send(int port, int buflen, int nstream, double seconds)
{
    std::vector<int> fds;
    sockaddr_in a = loopback(port);
    for (int i = 0; i < nstream; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) die("socket");
        // The receiver may still be starting: retry for up to 5 seconds.
        int tries = 0;
        while (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
            if (errno != ECONNREFUSED || ++tries > 500) die("connect");
            usleep(10000);
        }
        fds.push_back(fd);
    }
    std::vector<char> buf(static_cast<size_t>(buflen), 'p');
    unsigned long long bytes = 0, calls = 0;
    arm(seconds);
    double t0 = now();
    size_t idx = 0;
    while (!stop) {
        ssize_t n = write(fds[idx], buf.data(), static_cast<size_t>(buflen));
        ++calls;
        if (n < 0) {
            if (errno == EINTR) continue;
            die("write");
        }
        bytes += static_cast<unsigned long long>(n);
        idx = (idx + 1) % fds.size();
    }
    double t1 = now();
    for (int fd : fds) close(fd);
    report(bytes, calls, t1 - t0);
    return 0;
}

int udp_recv(int port, int buflen)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) die("socket");
    sockaddr_in a = loopback(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) die("bind");
    std::vector<char> buf(static_cast<size_t>(buflen));
    unsigned long long bytes = 0, packets = 0;
    double t0 = 0, t1 = 0;
    for (;;) {
        sockaddr_storage from;
        socklen_t fromlen = sizeof from;
        ssize_t n = recvfrom(fd, buf.data(), static_cast<size_t>(buflen), 0,
                             reinterpret_cast<sockaddr*>(&from), &fromlen);
        if (n < 0) {
            if (errno == EINTR) continue;
            die("recvfrom");
        }
        if (n <= 4) {  // end datagram
            if (packets > 0) break;
            continue;
        }
        // The clock is read every 64 datagrams only, so that reading it
        // does not weigh on small datagrams; the last 63 at most are
        // counted without their time.
        if (packets == 0) t0 = now();
        if (packets % 64 == 0) t1 = now();
        bytes += static_cast<unsigned long long>(n);
        ++packets;
    }
    report(bytes, packets, t1 - t0);
    return 0;
}

int udp_send(int port, int buflen, double seconds)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) die("socket");
    sockaddr_in a = loopback(port);
    const sockaddr* to = reinterpret_cast<const sockaddr*>(&a);
    std::vector<char> buf(static_cast<size_t>(buflen), 'p');
    unsigned long long bytes = 0, packets = 0;
    arm(seconds);
    double t0 = now();
    while (!stop) {
        ssize_t n = sendto(fd, buf.data(), static_cast<size_t>(buflen), 0, to, sizeof a);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOBUFS) continue;
            die("sendto");
        }
        bytes += static_cast<unsigned long long>(n);
        ++packets;
    }
    double t1 = now();
    // End datagrams, spaced so that a receiver that is behind still gets one.
    for (int i = 0; i < 5; ++i) {
        usleep(100000);
        sendto(fd, "EOD0", 4, 0, to, sizeof a);
    }
    report(bytes, packets, t1 - t0);
    return 0;
}

pid_t child = -1;

void forward(int sig)
{
    if (child > 0) kill(child, sig);
}

// Runs argv pinned to the cores of the comma-separated list, passes SIGINT
// and SIGTERM on, and writes "cpu=S maxrss_kib=N status=N" for it to
// `file`; exits with its status.
int spawn(const char* file, const char* cores, char** argv)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const char* p = cores; *p;) {
        char* end = nullptr;
        long core = strtol(p, &end, 10);
        if (end == p || core < 0 || core >= CPU_SETSIZE) die("core list");
        CPU_SET(static_cast<int>(core), &set);
        p = *end == ',' ? end + 1 : end;
        if (*end != ',' && *end != '\0') die("core list");
    }
    if (sched_setaffinity(0, sizeof set, &set) < 0) die("sched_setaffinity");
    signal(SIGINT, forward);
    signal(SIGTERM, forward);
    child = fork();
    if (child < 0) die("fork");
    if (child == 0) {
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        execvp(argv[0], argv);
        perror(argv[0]);
        _exit(127);
    }
    int status = 0;
    rusage ru = {};
    while (wait4(child, &status, 0, &ru) < 0) {
        if (errno != EINTR) die("wait4");
    }
    double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    FILE* f = fopen(file, "w");
    if (!f) die(file);
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    fprintf(f, "cpu=%.6f maxrss_kib=%ld status=%d\n", cpu, ru.ru_maxrss, code);
    fclose(f);
    return code;
}

[[noreturn]] void usage()
{
    fputs("usage: zarvel_rawloop tcp-recv PORT BUFLEN NSTREAM | tcp-send PORT BUFLEN NSTREAM SECONDS |\n"
          "       udp-recv PORT BUFLEN | udp-send PORT BUFLEN SECONDS |\n"
          "       spawn FILE CORES PROGRAM ARGS...\n",
          stderr);
    exit(2);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) usage();
    const char* mode = argv[1];
    if (strcmp(mode, "spawn") == 0) {
        if (argc < 5) usage();
        return spawn(argv[2], argv[3], argv + 4);
    }
    int port = atoi(argv[2]);
    int buflen = atoi(argv[3]);
    if (port <= 0 || port > 65535 || buflen <= 0) usage();
    if (strcmp(mode, "tcp-recv") == 0 && argc == 5) return tcp_recv(port, buflen, atoi(argv[4]));
    if (strcmp(mode, "tcp-send") == 0 && argc == 6)
        return tcp_send(port, buflen, atoi(argv[4]), atof(argv[5]));
    if (strcmp(mode, "udp-recv") == 0 && argc == 4) return udp_recv(port, buflen);
    if (strcmp(mode, "udp-send") == 0 && argc == 5) return udp_send(port, buflen, atof(argv[4]));
    usage();
}
