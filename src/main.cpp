// zarvel: network throughput tester. main strings the steps together: the
// command line and its checks, the stream loop (control connection, control
// exchange, data streams), the transfer, the results and, on a server, the
// end of each client.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "config/checks.h"
#include "config/json_line.h"
#include "config/messages.h"
#include "config/options.h"
#include "config/run_config.h"
#include "control/handshake.h"
#include "control/relay.h"
#include "control/third_party.h"
#include "control/traceroute.h"
#include "data/multicast.h"
#include "data/paced_write.h"
#include "data/receive.h"
#include "data/streams.h"
#include "data/transmit.h"
#include "report/clocks.h"
#include "report/interval.h"
#include "report/results.h"
#include "report/bottleneck.h"
#include "report/tcp_info.h"
#include "report/server_results.h"
#include "server/lifecycle.h"
#include "server/recovery.h"

namespace {

enum class LoopEnd {
    streams_ready,  // every stream is set up (or skip_data left the loop)
    client_done,    // server: this process is finished with the client
};

// The stream loop: stream 0 is the control connection, streams 1 to nstream
// the data streams; in client/server mode the control exchange runs once
// before stream 1.
LoopEnd stream_loop()
{
    RunConfig& c = run_config;
restart:
    for (c.stream_idx = c.start_idx; c.stream_idx <= c.nstream; ++c.stream_idx) {
        if (c.clientserver && c.stream_idx == 1) {
            if (c.client) {
                if (client_handshake() == Handshake::restart) goto restart;
            } else {
                if (server_control_setup() == ServeStep::next_client) return LoopEnd::client_done;
                if (!server_handshake()) {
                    end_of_client();
                    return LoopEnd::client_done;
                }
            }
        }
        switch (setup_stream(c.stream_idx)) {
        case StreamSetup::next:
            break;
        case StreamSetup::restart:
            goto restart;
        case StreamSetup::leave_loop:
            return LoopEnd::streams_ready;
        case StreamSetup::abandon:
            end_of_client();
            return LoopEnd::client_done;
        }
    }
    return LoopEnd::streams_ready;
}

// Third party and traceroute requests run an outside program instead of a
// transfer; a third party request carries a traceroute wish on to its run.
// True on a server when the client is done; a client exits.
bool outside_program_request()
{
    RunConfig& c = run_config;
    if (!c.clientserver) return false;
    if (c.host3) {
        if (c.client) third_party_client();
        third_party_server();
        return true;
    }
    if (c.traceroute) {
        if (c.client) traceroute_client();
        traceroute_server();
        return true;
    }
    return false;
}

// One transfer from the arming of the timers to the results.
void run_transfer()
{
    RunConfig& c = run_config;
    if (c.multicast && !c.trans) multicast_join();
    // A server's set-up lines reach the client before the data flows, so a
    // client relaying during the transfer sees them in their own form; and
    // nothing of stdio may be pending when sigalarm writes its reports
    // straight to descriptor 1.
    fflush(stdout);
    if (c.trans && c.timeout != 0 && !c.udp) arm_time_limit();
    if (!c.trans) arm_receiver_timer();
    if (c.irate) prep_pkt_time();
    if (c.pacing_sleep) prep_pacing();
    prep_timer();
    tcp_info_start();
    errno = 0;
    c.stream_idx = 0;
    if (c.trans)
        transmit();
    else
        receive();
    end_of_transfer();
    finish_times();
    bool client = c.clientserver && c.client;
    if (client) {
        if (c.trans && c.interval != 0 && !c.got_done) relay_rest();
        read_server_results();
        // A run that opened no data streams reports the server's lines only.
        if (!c.skip_data && !c.host3) require_server_results();
    }
    print_results();
    print_tcp_info();
    if (client) {
        print_server_trailer();
        print_server_tcp_trailer();
    }
    print_bottleneck();
}

}  // namespace

int main(int argc, char** argv)
{
    json_install_streams(argc, argv);
    int first = parse_options(argc, argv);
    check_arguments(argc - first, argv + first);

    RunConfig& c = run_config;
    for (;;) {
        // A failure in one client's test comes back here (server/recovery.h).
        if (serves_in_listener()) {
            mark_listener_state();
            if (sigsetjmp(client_failure, 1) != 0) {
                recover_from_failure();
                continue;
            }
        }
        if (stream_loop() == LoopEnd::client_done) continue;
        if (c.client && c.abortconn) exit(1);
        if (outside_program_request()) continue;
        run_transfer();
        if (c.clientserver && !c.client) {
            end_of_client();
            continue;
        }
        end_process();
    }
}
