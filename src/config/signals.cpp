// SIGPIPE and SIGINT handlers. Both are async-signal-safe: sigint writes
// its line with write(2) and sets the volatile flags of the record.
// Writes run_config.intr and done (sigint).
#include "config/signals.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "config/json_line.h"
#include "config/run_config.h"
#include "config/timestamps.h"

namespace {

constexpr char interrupted_line[] = "\n*** transfer interrupted ***\n";
static_assert(sizeof interrupted_line - 1 == 30);
constexpr char interrupted_text[] = "transfer interrupted";

}  // namespace

void sigpipe(int)
{
    signal(SIGPIPE, sigpipe);
}

void sigint(int)
{
    int saved_errno = errno;
    RunConfig& c = run_config;
    signal(SIGINT, SIG_DFL);
    if (json_output()) {
        JsonLine j;
        json_begin(j, "notice", c.trans ? 't' : 'r', false);
        json_add_string(j, "text", interrupted_text, sizeof interrupted_text - 1);
        json_end(j);
        json_write(1, j);
    } else if (c.timestamps) {
        // The blank line and the message, each stamped.
        char stamp[STAMP_MAX];
        size_t n = format_stamp(stamp);
        ssize_t ignored = write(1, stamp, n);
        ignored = write(1, interrupted_line, 1);
        ignored = write(1, stamp, n);
        ignored = write(1, interrupted_line + 1, sizeof interrupted_line - 2);
        (void)ignored;
    } else {
        ssize_t ignored = write(1, interrupted_line, sizeof interrupted_line - 1);
        (void)ignored;
    }
    // A UDP client receiver lets the server's end markers end its loop: the
    // half-close makes the transmitting server stop and send them.
    if (c.clientserver && c.client && !c.trans && c.udp && !c.host3)
        shutdown(0, SHUT_WR);
    else
        c.intr = 1;
    c.done = c.done + 1;
    errno = saved_errno;
}

void install_handlers()
{
    signal(SIGPIPE, sigpipe);
    signal(SIGINT, sigint);
}
