// SIGPIPE and SIGINT: their handlers and their installation. (SIGALRM has
// its own home beside the interval reports.)
#pragma once

// SIGPIPE handler: while it is installed a write on a closed connection
// fails with EPIPE instead of ending the process; it re-installs itself in
// case the system reset the action when the signal came.
void sigpipe(int signum);

// SIGINT handler of both directions: writes the "transfer interrupted" line
// to descriptor 1 and stops the transfer (a UDP client receiver half-closes
// the control connection instead, so the server sends its end markers).
// Counts the interrupts in done; the next SIGINT takes the default action.
void sigint(int signum);

// The handlers of the whole run: sigpipe for SIGPIPE, sigint for SIGINT.
void install_handlers();
