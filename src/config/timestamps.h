// --timestamps: every line of a client's or classic side's own output starts
// with the local time, ISO 8601 with milliseconds.
#pragma once

#include <cstddef>

// Longest stamp format_stamp writes.
inline constexpr size_t STAMP_MAX = 48;

// Takes the offset from UTC once (a change of daylight saving time during
// the run is not followed) and puts line-stamping streams in place of
// standard output and standard error. Lines a server sends on the control
// connection are never stamped: servers do not call this.
void start_timestamps();

// Takes the offset from UTC of now into utc_offset.
void take_utc_offset();

// Writes the stamp of now, "2026-12-25T07:05:45.123+00:00 " (in the parse
// form "time=" before it), into out (STAMP_MAX bytes); returns its length.
// Async-signal-safe: no localtime, no stdio, digits made by hand.
size_t format_stamp(char* out, bool parse);

// The stamp in the form of the output format (-fparse).
size_t format_stamp(char* out);
