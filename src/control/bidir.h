// Both directions at once (--bidir): a supervising client process runs a
// transmitting and a receiving client process, each with its own control
// connection, starts their transfers together and labels their lines.
#pragma once

#include <cstddef>
#include <string>

// The label of each direction's lines: "tx" for the transmitting test, "rx"
// for the receiving one.
const char* bidir_label(bool transmitting);

// One complete line of a direction, labelled: a JSON object gets the key
// "direction" before its closing brace, any other line the prefix
// "tx: " or "rx: ". An empty line stays empty.
std::string bidir_labelled(const char* line, size_t n, const char* label);

// Called once after the command-line checks, before any connection, when
// --bidir is set. Returns in the two children: one transmits on the data
// ports of -p, the other receives on the next nstream ports (trans and port
// set, bidir_sync holding its end of the start barrier; with -s the
// receiving one keeps standard output for its data). The supervising
// process never returns: it relays the children's lines, ends one when the
// other fails or when it is interrupted, and exits with 1 if either failed.
void bidir_split();

// A --bidir child that is ready to start (its request accepted and, where
// the server connects to it, its streams set up): tells the supervisor and
// waits until the other direction is ready too. Exits with 1 when the
// supervisor gives up the start.
void bidir_wait_for_start();
