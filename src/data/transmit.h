// Transmit loops: pattern buffers or standard input to the data streams,
// the UDP begin/end markers and the end-of-transfer sequence.
#pragma once

// Runs the pattern or standard-input transmit loop until it ends.
void transmit();

// The end-of-transfer sequence of both directions: error check, timer stop,
// read_timer, UDP end markers, half-close, close of the data streams.
void end_of_transfer();
