// JSON Lines output (-fjson): every line the run prints becomes one JSON
// object on one line of the same stream, written with one write(2).
//
// Every object starts with the same members:
//   "schema": 1, "type": the kind of line, "time": Unix seconds with
//   microseconds, "role": "t" or "r", "ident": the -I name (only with -I),
//   "server": true on lines that came from the server (their figures, like
//   every figure here, have the decimals of the line's key=value form).
// The figures follow under the names of the line's key=value (-fparse) form.
//
// A line kind gets its object in one of two ways:
//  - it prints its key=value form as usual (-fjson implies -fparse); the
//    converter json_from_text turns each "key=value" into a member, a value
//    that is a JSON number into a number, "nan"/"inf" into null, others into
//    strings. Its type comes from the first key: add the key to
//    type_by_first_key in json_line.cpp (a key not listed gives "values").
//  - or it builds the object itself: json_begin, the json_add_* calls,
//    json_end, json_write (the error object of err() does so).
// Both are async-signal-safe (no stdio, no malloc, no locale), so a signal
// handler builds its object on its own stack the same way.
#pragma once

#include <cstddef>

struct JsonLine {
    char text[8192];
    size_t len;
    bool cut;  // a member did not fit and was left out ("cut":true ends the object)
};

// Whether -fjson is on for this process's own lines.
bool json_output();

// Starts the object: schema, type, time, role ('t' or 'r'), ident, server.
void json_begin(JsonLine& j, const char* type, char role, bool from_server);
void json_add_string(JsonLine& j, const char* key, const char* text, size_t n);
void json_add_int(JsonLine& j, const char* key, long long v);
// A value given as text: a JSON number as it stands, "nan"/"inf" as null,
// anything else as a string.
void json_add_value(JsonLine& j, const char* key, const char* text, size_t n);
void json_add_null(JsonLine& j, const char* key);
// Closes the object and adds the line feed.
void json_end(JsonLine& j);
// One write(2) of the whole object, SIGALRM and SIGINT held off meanwhile.
void json_write(int fd, const JsonLine& j);

// The object of one printed line (n bytes, with or without its line feed):
// prefix, identifier and role read off the line, then Warning/Info/Debug,
// an error or versioned line, key=value figures, or {"type":"text"}.
void json_from_text(JsonLine& j, const char* line, size_t n, bool from_server);

// -fjson from the command line, before any option is read: standard output
// and standard error become streams that write each line as its object.
void json_install_streams(int argc, char** argv);

// Lines written while this is on came from the server (the relay and the
// collection of its results set it around their writes).
void json_server_lines(bool on);
