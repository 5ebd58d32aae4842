// Cutting the server's side of a TCP connection from inside a request handler. The
// HTTP library does not hand its sockets to handlers, so the socket is found among the
// process's descriptors by its two port numbers.
#pragma once

namespace korvel::testing::fake {

// Shuts down (both directions) the connected socket whose local port is `local_port`
// and whose peer port is `peer_port`. False when none was found.
bool drop_connection(int local_port, int peer_port);

// Shuts down every connected socket whose local port is `local_port`.
void drop_all_connections(int local_port);

// SIGPIPE would kill the test process when a reply goes to a closed connection.
void ignore_sigpipe();

}  // namespace korvel::testing::fake
