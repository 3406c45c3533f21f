// Transmit loops: pattern buffers or standard input to the data streams,
// the UDP begin/end markers and the end-of-transfer sequence.
#pragma once

// Every control_check_mask() + 1 buffers and during long paced waits: a
// server stops (intr) when the client has written to or closed the control
// connection; a client stops on the server's urgent "A".
void check_control_connection();

// A transmitting client with interval reports relays the server's lines
// during the transfer: sets do_poll and prepares pollfds and descriptor 0.
void prepare_relay();

// Runs the pattern or standard-input transmit loop until it ends.
void transmit();

// The end-of-transfer sequence of both directions: error check, timer stop,
// read_timer, UDP end markers, half-close, close of the data streams.
void end_of_transfer();
