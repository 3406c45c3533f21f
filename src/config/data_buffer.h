// The data buffer: its allocation and the printable pattern it carries.
#pragma once

// Fills cnt bytes at cp with the printable ASCII characters ' ' to '~' in
// turn, starting with ' '.
void pattern(char* cp, int cnt);

// Makes buf hold at least buflen bytes: a new buffer of buflen bytes, but at
// least 1024, when there is none, when buflen differs from previous or has
// outgrown the buffer (err "malloc" when none can be had). Then fills its
// first buflen bytes with the pattern. Writes buf and mallocsize.
void fit_data_buffer(int previous);
