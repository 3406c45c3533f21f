// The control port of a server: its listening socket, the accept of each
// client with transient failures survived, the client slots of
// --max-clients, and the client's address as the server's host text.
#pragma once

// True for the variant that keeps one listening socket for its life: the
// forking server (not -1, not inetd).
bool keeps_listener();

// A warning on the listener's own standard error about something it
// survived (what: the step, e: its errno), at most one a second.
void listener_warning(const char* what, int e);

// A server's control port, its socket fd[0] bound (or listening in
// listen_fd already): a forking server listens once and keeps the socket
// in listen_fd; the other variants listen anew for every client and close
// the listening socket after the accept, so they hold none while they
// serve. The accepted connection becomes fd[0].
void accept_control();

// The client's address (clientaddr or clientaddr6, as af says) as text in
// hostbuf, which host then points to.
void name_client_host();

// Accepts the next client on the listening socket lfd into frominet and
// fromlen. Failures the listener can outlive (an aborted connection, a
// network error, a shortage of descriptors or memory) are reported through
// listener_warning and the accept is tried again; any other failure is
// fatal ("accept"). With --max-clients the wait also answers the per-client
// processes' claims of a test slot.
int accept_client(int lfd);

enum class SlotTake {
    unlimited,  // no --max-clients
    taken,      // slot_fd is the end the per-client process keeps
    refused,    // over the limits: the listener refused and closed conn
    failed,     // no socket pair (errno says why)
};

// Forking server, before it forks for the client on conn: frees the slots
// of per-client processes that have ended and takes one for the new client
// as a handshake. Every test slot taken, or as many handshakes as the limit
// allows under way: the client is refused by the listener itself.
SlotTake take_client_slot(int conn);

// The listening process after its fork: the per-client process holds the
// slot now.
void release_slot_copy();

// The fork for the slot just taken failed: both ends are closed.
void drop_failed_slot();

// The per-client process: it closes the listening socket and the slot
// ends the listener keeps.
void leave_listener();
