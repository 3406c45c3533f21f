// The control port of a server: its listening socket, the accept of each
// client with transient failures survived, the client slots of
// --max-clients, and the client's address as the server's host text.
#pragma once

// True for the variant that keeps one listening socket for its life: the
// forking server (not -1, not inetd).
bool keeps_listener();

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
// network error, a shortage of descriptors or memory) are reported on
// standard error at most once a second and the accept is tried again; any
// other failure is fatal ("accept").
int accept_client(int lfd);

// Forking server with --max-clients, before it forks for a client: frees
// the slots of per-client processes that have ended and takes one for the
// new client. Returns the descriptor the per-client process keeps (the
// slot is held while it or a copy of it is open), -1 when there is no limit,
// or -1 with refuse_busy set when every slot is taken.
int take_client_slot();

// The listening process after its fork: the per-client process holds the
// slot now.
void release_slot_copy(int slot_fd);

// The per-client process: it closes the listening socket and the slot
// ends the listener keeps.
void leave_listener();
