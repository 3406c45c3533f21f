// The server's descriptor work around a client: what goes onto the control
// connection in each variant, what is restored after the client, who holds
// the control socket. Each case runs the server steps in a forked process
// whose standard output and error are files and whose control connection is
// one end of a socket pair.
#include "server/lifecycle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "config/run_config.h"

namespace {

std::string file_text(FILE* f)
{
    std::string out;
    char chunk[4096];
    ssize_t n;
    off_t off = 0;
    while ((n = pread(fileno(f), chunk, sizeof chunk, off)) > 0) {
        out.append(chunk, static_cast<size_t>(n));
        off += n;
    }
    return out;
}

// Everything the peer sends until it closes, or what came by the deadline
// (eof tells which).
std::string read_to_eof(int fd, int timeout_ms, bool& eof)
{
    std::string out;
    eof = false;
    for (int waited = 0; waited < timeout_ms; waited += 20) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        char chunk[1024];
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) {
            eof = true;
            return out;
        }
        out.append(chunk, static_cast<size_t>(n));
    }
    return out;
}

// A server process: standard output and error are the files out and err,
// the control connection is ctl (descriptor 0 with inetd), and `body` runs
// in it; it ends once `release` has a byte or is closed.
class ServerLifecycle : public ::testing::Test {
protected:
    FILE* out = nullptr;
    FILE* errf = nullptr;
    int peer = -1;     // the client's end of the control connection
    int release = -1;  // write end: lets the server process end
    pid_t pid = -1;

    void SetUp() override
    {
        out = tmpfile();
        errf = tmpfile();
    }

    void TearDown() override
    {
        if (release >= 0) close(release);
        if (pid > 0) {
            for (int i = 0; i < 250; ++i) {
                if (waitpid(pid, nullptr, WNOHANG) != 0) break;
                usleep(20000);
            }
        }
        if (peer >= 0) close(peer);
        fclose(out);
        fclose(errf);
    }

    void start(bool inetd, const std::function<void(int ctl, int hold)>& body)
    {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        int rel[2];
        ASSERT_EQ(pipe(rel), 0);
        fflush(stdout);
        fflush(stderr);
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(sv[1]);
            close(rel[1]);
            dup2(fileno(out), 1);
            dup2(fileno(errf), 2);
            int ctl = sv[0];
            if (inetd) {
                dup2(sv[0], 0);
                close(sv[0]);
                ctl = 0;
            }
            body(ctl, rel[0]);
            fflush(stdout);
            fflush(stderr);
            _exit(0);
        }
        close(sv[0]);
        close(rel[0]);
        peer = sv[1];
        release = rel[1];
    }

    int finish()
    {
        close(release);
        release = -1;
        int status = -1;
        for (int i = 0; i < 250; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return status;
            }
            usleep(20000);
        }
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        pid = -1;
        return -1;
    }
};

void server_config(int ctl)
{
    run_config = RunConfig{};
    run_config.clientserver = 1;
    run_config.client = 0;
    run_config.start_idx = 0;
    run_config.fd[0] = ctl;
}

void wait_release(int hold)
{
    char b;
    while (read(hold, &b, 1) < 0 && errno == EINTR) {
    }
}

// The process that serves writes to both streams, ends the client, and
// writes again; it then waits, still holding whatever it did not close.
void serve_and_restore()
{
    printf("on connection\n");
    fflush(stdout);
    fprintf(stderr, "error on connection\n");
    fflush(stderr);
    end_of_client();
    printf("restored\n");
    fflush(stdout);
    fprintf(stderr, "error restored\n");
    fflush(stderr);
}

// The two variants that serve in the listening process itself: what the
// client sees on the connection and what lands on the server's own
// standard output and error.
struct InPlaceCase {
    const char* name;
    bool single_threaded;  // else --nofork
    const char* on_connection;
    const char* own_out;
    const char* own_err;
};

void PrintTo(const InPlaceCase& k, std::ostream* os)
{
    *os << k.name;
}

class ServerInPlace : public ServerLifecycle, public ::testing::WithParamInterface<InPlaceCase> {};

TEST_P(ServerInPlace, MovesTheStreamsAndRestoresThem)
{
    const InPlaceCase& k = GetParam();
    start(false, [&k](int ctl, int hold) {
        server_config(ctl);
        run_config.single_threaded = k.single_threaded ? 1 : 0;
        run_config.nofork = k.single_threaded ? 0 : 1;
        printf("pending ");  // in the stdio buffer at the set-up
        if (server_control_setup() != ServeStep::serve) _exit(3);
        serve_and_restore();
        if (run_config.oneshot) _exit(4);
        wait_release(hold);
    });
    bool eof = false;
    // End of file while the server process is still alive: it let go of
    // the control socket.
    EXPECT_EQ(read_to_eof(peer, 3000, eof), k.on_connection);
    EXPECT_TRUE(eof);
    int status = finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(file_text(out), k.own_out);
    EXPECT_EQ(file_text(errf), k.own_err);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, ServerInPlace,
    ::testing::Values(
        // Single-threaded: both streams go to the client; after it, standard
        // error is a copy of the restored output.
        InPlaceCase{"single_threaded", true, "on connection\nerror on connection\n", "pending restored\nerror restored\n",
                    ""},
        // --nofork keeps standard error on its terminal.
        InPlaceCase{"nofork", false, "on connection\n", "pending restored\n",
                    "error on connection\nerror restored\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The forking server: a grandchild serves and ends; the listening process
// is back at once, with its streams restored and without the client's
// socket, so the client sees the end of the connection when the grandchild
// ends while the listening process lives on.
TEST_F(ServerLifecycle, ForkingServesInAGrandchildAndLetsGoOfTheClient)
{
    start(false, [](int ctl, int hold) {
        server_config(ctl);
        printf("pending ");
        ServeStep step = server_control_setup();
        if (step == ServeStep::serve) {
            if (!run_config.oneshot) _exit(5);
            printf("served\n");
            fflush(stdout);
            wait_release(hold);  // the test reads before the grandchild ends
            end_of_client();     // oneshot: ends the process with status 0
            _exit(6);
        }
        bool reaped = run_config.wait_pid == run_config.pid && WIFEXITED(run_config.pidstat) &&
                      WEXITSTATUS(run_config.pidstat) == 0;
        printf("listening %s oneshot=%d\n", reaped ? "reaped" : "not-reaped", run_config.oneshot);
        fflush(stdout);
        fprintf(stderr, "listening error\n");
        fflush(stderr);
        for (;;) pause();  // lives on like a listener; killed by the test
    });
    std::string line;
    bool eof = false;
    line = read_to_eof(peer, 1000, eof);
    EXPECT_EQ(line, "served\n");
    EXPECT_FALSE(eof);
    close(release);  // the grandchild ends
    release = -1;
    std::string rest = read_to_eof(peer, 3000, eof);
    EXPECT_EQ(rest, "");
    EXPECT_TRUE(eof) << "the listening process still holds the control socket";
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the listening process ended";
    // The pending text is written once, by the listening process, before
    // the fork; the listening process writes its errors where its output goes.
    for (int i = 0; i < 100 && file_text(out).find("listening error") == std::string::npos; ++i)
        usleep(20000);
    EXPECT_EQ(file_text(out), "pending listening reaped oneshot=0\nlistening error\n");
    EXPECT_EQ(file_text(errf), "");
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

TEST_F(ServerLifecycle, ForkingOneshotListenerEndsAfterHandingOff)
{
    start(false, [](int ctl, int hold) {
        server_config(ctl);
        run_config.oneshot = 1;
        if (server_control_setup() == ServeStep::serve) {
            printf("served\n");
            fflush(stdout);
            wait_release(hold);
            end_of_client();
            _exit(6);
        }
        _exit(7);  // end_of_client of the listening process must have ended it
    });
    int status = -1;
    for (int i = 0; i < 250 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(20000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    pid = -1;
    bool eof = false;
    EXPECT_EQ(read_to_eof(peer, 1000, eof), "served\n");
    close(release);
    release = -1;
    read_to_eof(peer, 3000, eof);
    EXPECT_TRUE(eof);
}

TEST_F(ServerLifecycle, InetdReadsDescriptorZeroAndMovesNothing)
{
    start(true, [](int ctl, int) {
        server_config(ctl);
        run_config.inetd = 1;
        run_config.oneshot = 1;
        run_config.start_idx = 1;
        if (server_control_setup() != ServeStep::serve) _exit(3);
        if (run_config.ctlconn != stdin) _exit(4);
        char line[64] = {};
        if (fgets(line, sizeof line, run_config.ctlconn) == nullptr) _exit(5);
        printf("got %s", line);
        fflush(stdout);
        end_of_client();  // oneshot: the process ends here
        _exit(6);
    });
    ASSERT_TRUE(write(peer, "HELO\n", 5) == 5);
    int status = finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(file_text(out), "got HELO\n");
    bool eof = false;
    EXPECT_EQ(read_to_eof(peer, 1000, eof), "");
    EXPECT_TRUE(eof);
}

// The descriptors this process has open (the listing's own left out).
std::set<int> open_fds()
{
    std::set<int> fds;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return fds;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        int fd = atoi(e->d_name);
        if (fd != dirfd(d)) fds.insert(fd);
    }
    closedir(d);
    return fds;
}

// One process serves clients one after another, each on a new control
// connection: every client sees exactly its own lines and then the end of
// the connection, and the process is left with the descriptors it had
// before the first client (nothing of a client is kept or leaked).
class ServerClientsInARow : public ServerLifecycle, public ::testing::WithParamInterface<const char*> {};

TEST_P(ServerClientsInARow, EachClientEndsCleanly)
{
    std::string variant = GetParam();
    start(false, [variant](int, int) {
        run_config = RunConfig{};
        run_config.clientserver = 1;
        run_config.single_threaded = variant == "single_threaded";
        run_config.nofork = variant == "nofork";
        std::set<int> before = open_fds();
        for (int k = 0; k < 3; ++k) {
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) _exit(2);
            run_config.fd[0] = sv[0];
            if (server_control_setup() == ServeStep::serve) {
                printf("client %d\n", k);
                fflush(stdout);
                end_of_client();  // a forking server's grandchild ends here
                if (run_config.oneshot) _exit(3);
            }
            bool eof = false;
            std::string got = read_to_eof(sv[1], 3000, eof);
            close(sv[1]);
            if (!eof) _exit(10 + k);
            if (got != "client " + std::to_string(k) + "\n") _exit(20 + k);
            if (open_fds() != before) _exit(30 + k);
        }
        fprintf(stderr, "own error\n");
        fflush(stderr);
        _exit(0);
    });
    int status = finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit status " << WEXITSTATUS(status);
    // Back on its own streams; standard error follows standard output
    // unless it was never moved.
    bool nofork = variant == "nofork";
    EXPECT_EQ(file_text(out), nofork ? "" : "own error\n");
    EXPECT_EQ(file_text(errf), nofork ? "own error\n" : "");
}

INSTANTIATE_TEST_SUITE_P(Variants, ServerClientsInARow, ::testing::Values("forking", "single_threaded", "nofork"));

}  // namespace
