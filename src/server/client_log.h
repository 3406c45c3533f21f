// The line a server with --logfile adds to its log for every client.
#pragma once

// With --logfile (else nothing): keeps the accepted request in short for
// the log line.
void note_client_request();

// With --logfile (else nothing):
// "<time> zarvel-r: client <address>: <request in short>: <result>" on
// descriptor 1 (the log again, after the client's output went back), where
// the result is "refused", "no request" or the server's own figures.
void log_client_line();
