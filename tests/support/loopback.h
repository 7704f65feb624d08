// Sockets on 127.0.0.1 at ports the kernel picks, for tests and benchmarks
// that need a peer or a free port on loopback.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace loopback {

// A socket of `type` bound to 127.0.0.1; *port gets the port.  A stream
// socket is also listening (backlog `backlog`).  -1 on failure.
inline int bound_socket(int type, int *port, int backlog = 16) {
  int fd = socket(AF_INET, type, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) != 0 ||
      (type == SOCK_STREAM && listen(fd, backlog) != 0)) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// A port that was free a moment ago (the socket that found it is closed).
inline int free_port(int type = SOCK_DGRAM) {
  int port = 0;
  int fd = bound_socket(type, &port);
  if (fd < 0) return 0;
  close(fd);
  return port;
}

}  // namespace loopback
