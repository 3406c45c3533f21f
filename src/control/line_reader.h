// The client's one buffered reader of the control connection (descriptor 0).
#pragma once

// Reads one line of at most size - 1 characters (a longer line comes in
// pieces) into dst, zero-terminated, newline kept. Returns its length, 0 at
// end of file, -1 on error (errno set; EAGAIN when descriptor 0 is
// non-blocking and no whole line is there yet: the partial line stays
// buffered, so a line is delivered whole). A last line without newline is
// delivered at end of file.
int ctl_read_line(char* dst, int size);

// True when a whole line is already waiting in the buffer.
bool ctl_line_buffered();

// Reads what descriptor 0 has now into the buffer without consuming lines
// and without blocking. Returns the bytes read, 0 at end of file, -1 on error
// (EAGAIN: nothing there; ENOBUFS: the buffer is full).
int ctl_fill();

// Longest wait of one blocking read for the server's next bytes, in
// seconds (0: no limit). A read that waits longer fails with ETIMEDOUT.
void ctl_set_wait_limit(double seconds);

// Forgets buffered bytes (a new control connection).
void ctl_reader_reset();
