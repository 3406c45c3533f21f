// The control port of a server: its listening socket, the accept of each
// client with transient failures survived, and the client slots of
// --max-clients.
#pragma once

// True for the variant that keeps one listening socket for its life: the
// forking server (not -1, not inetd).
bool keeps_listener();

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
