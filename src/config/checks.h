// The checks after the command line: host arguments and their resolution,
// defaults, cross-option checks, mode choice, server preparation, buffer.
#pragma once

// args: the nargs arguments left after the options.
void check_arguments(int nargs, char** args);

// SIGPIPE handler: re-installs itself so writes on closed connections fail.
void sigpipe(int signum);
