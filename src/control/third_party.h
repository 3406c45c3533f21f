// Third party transfers: a client asks a server to run a test against a
// third host and shows the run's output.
#pragma once

#include <string>
#include <vector>

// The run's argument vector for the settings the server took over from the
// client: program name first, the third host last.
std::vector<std::string> third_party_args();

// Client: relays the run's lines with the identifier until "DONE" or end
// of file; exits 1 when the server reports that the run failed, else 0.
[[noreturn]] void third_party_client();

// Server: runs the request, watching the client, then "DONE". The
// end-of-client step follows.
void third_party_server();
