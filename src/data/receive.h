// Receive loops (copy, counting, UDP with markers) and the read helpers.
#pragma once

// One read of a data stream (recvfrom for UDP, mread with b_flag).
int Nread(int fd, char* buf, int count);

// Reads until count bytes have arrived or the stream ends.
int mread(int fd, char* buf, int count);

// Runs the copy, counting or UDP receive loop until it ends.
void receive();
