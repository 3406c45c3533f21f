// zarvel: network throughput tester. main strings the steps together: the
// command line and its checks, the server's preparation, the derived
// settings, the data buffer and the handlers; then per client the stream
// loop (control connection, control exchange, data streams), the transfer,
// the results and, on a server, the end of each client.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "config/checks.h"
#include "config/data_buffer.h"
#include "config/json_line.h"
#include "config/messages.h"
#include "config/options.h"
#include "config/run_config.h"
#include "config/signals.h"
#include "config/timestamps.h"
#include "control/bidir.h"
#include "control/handshake.h"
#include "control/relay.h"
#include "control/server_results.h"
#include "control/tcp_tuning.h"
#include "control/third_party.h"
#include "control/traceroute.h"
#include "data/batch.h"
#include "data/multicast.h"
#include "data/paced_write.h"
#include "data/receive.h"
#include "data/streams.h"
#include "data/transmit.h"
#include "data/workers.h"
#include "report/bottleneck.h"
#include "report/clocks.h"
#include "report/omit.h"
#include "report/timers.h"
#include "report/results.h"
#include "report/tcp_info.h"
#include "server/client_log.h"
#include "server/lifecycle.h"
#include "server/prepare.h"
#include "server/recovery.h"
#include "server/test_deadline.h"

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
                // The client's own listening ports are held before it asks.
                open_data_listeners();
                if (client_handshake() == Handshake::restart) goto restart;
                // A peer that accepts the data streams starts its clock
                // then, so a --bidir direction that connects waits for the
                // other before it does, or the wait would count as its
                // transfer's time.
                if (c.bidir_sync >= 0 && is_connecting_side(1)) bidir_wait_for_start();
            } else {
                if (server_control_setup() == ServeStep::next_client) return LoopEnd::client_done;
                if (!server_handshake() || !open_data_listeners()) {
                    end_of_client();
                    return LoopEnd::client_done;
                }
                arm_test_deadline();
                note_client_request();
                server_agree();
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
// True on a server, whose end-of-client step follows; a client exits.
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
    // A server's buffer of the client's length, filled with the pattern now
    // that the data streams are set up.
    if (c.clientserver && !c.client) fit_data_buffer(c.buflen);
    if (c.multicast && !c.trans) multicast_join();
    prepare_batching();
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
    if (c.workers > 1)
        run_workers();
    else if (c.trans)
        transmit();
    else
        receive();
    end_of_transfer();
    finish_times();
    bool client = c.clientserver && c.client;
    if (client) {
        if (c.server_silent) report_silent_server();
        if (c.trans && c.interval != 0 && !c.got_done) relay_rest();
        read_server_results();
        // A run that opened no data streams reports the server's lines only.
        if (!c.skip_data && !c.host3) require_server_results();
        omit_server_notice();
    }
    print_results();
    print_tcp_info();
    if (client) {
        print_server_trailer();
        print_server_tcp_trailer();
        report_ignored_tuning();
        worker_count_notice();
    }
    print_bottleneck();
}

// One pass of the stream loop and what follows it: the outside program or
// the transfer. Returns on a server when the client is done (the
// end-of-client step is the caller's); every other role ends the process.
void serve_once()
{
    RunConfig& c = run_config;
    if (stream_loop() == LoopEnd::client_done) return;
    if (c.client && c.abortconn) exit(1);
    if (outside_program_request()) {
        end_of_client();
        return;
    }
    // A direction whose peer connects waits once its streams are set up.
    if (c.bidir_sync >= 0) bidir_wait_for_start();
    run_transfer();
    if (c.clientserver && !c.client) {
        end_of_client();
        return;
    }
    end_process();
}

}  // namespace

int main(int argc, char** argv)
{
    json_install_streams(argc, argv);
    int first = parse_options(argc, argv);
    int nargs = argc - first;
    check_arguments(nargs, argv + first);
    if (run_config.clientserver) {
        prepare_server();
        // The control port is bound before the background fork, so a port
        // that cannot be had fails in the process the user started.
        if (!run_config.inetd) open_control_listener();
        go_to_background();
    }
    derive_settings(nargs);
    RunConfig& c = run_config;
    bool own_side = !c.clientserver || c.client;
    // Before --bidir splits, so a refusal is said once.
    if (own_side) check_tcp_tuning();
    // Each direction's client is a process of its own from here on.
    if (c.bidir) bidir_split();
    fit_data_buffer(c.buflen);
    install_handlers();

    if (own_side) {
        if (c.timestamps) start_timestamps();
        tcp_tuning_notice();
    }
    for (;;) {
        // A failure in one client's test of a single-threaded or --nofork
        // listener comes back here (config/messages.h, server/recovery.h).
        sigset_t mask;
        bool listener = serves_in_listener();
        if (listener) {
            mark_listener_state();
            sigprocmask(SIG_SETMASK, nullptr, &mask);
        }
        try {
            serve_once();
        } catch (const ClientFailure&) {
            // The mask of the loop, as it was before the client.
            if (listener) sigprocmask(SIG_SETMASK, &mask, nullptr);
            recover_from_failure();
            end_of_client();
        }
    }
}
