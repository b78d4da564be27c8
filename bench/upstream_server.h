// The benchmark's upstream: a small event-driven loopback server that speaks
// just enough of a news server's dialogue for the proxy to log in, and then
// serves the data exchanges the tests need.
//
// On accept it sends "200 bench ready". Command lines:
//   AUTHINFO USER <name>  answered "281 bench accepted"
//   DATE                  answered "111 20260101000000"
//   QUIT                  answered "205 bye", then the upstream closes
//   SINK n                receives n bytes, then answers "290 done"
//   SOURCE n              sends n bytes
//   BOTH n                receives n bytes while sending n bytes, then "290 done"
//   ECHO n                from now on answers every n-byte request with the
//                         same n bytes, in one send
//   SPLIT n               the same, but each reply goes out in two sends: the
//                         status line "222 body follows", then, 100 us
//                         later, the rest (the request's bytes after that
//                         many), so that a relay forwards two pieces
// Every accepted socket has TCP_NODELAY set.
#pragma once

namespace bench {

// A listening socket on 127.0.0.1 with a port chosen by the system;
// -1 on failure.
int ListenLoopback(int& port);

// Serves the listening socket with `workers` event-loop threads until the
// control descriptor reports end of file.
void RunUpstreamServer(int listenFd, int controlFd, int workers);

}  // namespace bench
