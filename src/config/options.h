// The command-line options, the usage text and the version line.
#pragma once

// Reads the options of argv into run_config. Returns the index in argv of the
// first argument that is not an option (argc when none is left).
int parse_options(int argc, char** argv);

// Prints the usage text on standard output and exits with status 1.
[[noreturn]] void usage_exit();
