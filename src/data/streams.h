// Stream set-up: sockets, connect with retries or listen/accept, the
// classic-mode fallback and the server's data-accept limit (the options are
// data/socket_options.h's, a server's control port server/listener.h's).
#pragma once

enum class StreamSetup {
    next,        // stream i is ready, go on with the next one
    restart,     // restart the stream loop at start_idx (control retry)
    leave_loop,  // skip_data: no data streams are opened
    abandon,     // server: the data connection failed, the test is abandoned
};

// Sets up stream i (0: the control connection).
StreamSetup setup_stream(int i);
