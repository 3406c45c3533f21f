// The client's one buffered reader of the control connection (descriptor 0).
#pragma once

// Reads one line of at most size - 1 characters (a longer line comes in
// pieces) into dst, zero-terminated, newline kept. Returns its length, 0 at
// end of file, -1 on error (errno set; EAGAIN when descriptor 0 is
// non-blocking and no whole line is there yet).
int ctl_read_line(char* dst, int size);

// True when a whole line is already waiting in the buffer.
bool ctl_line_buffered();

// Reads what descriptor 0 has now into the buffer without consuming lines.
// Returns the bytes read, 0 at end of file, -1 on error.
int ctl_fill();

// Forgets buffered bytes (a new control connection).
void ctl_reader_reset();
