/* The floor of one client round trip: start, connect to a Unix socket, write
 * one line, read one line back, exit. No RPC layer, no JSON, no threads.
 *
 *   onerpc SOCKET LINE      exit 0 once a whole line has come back
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: onerpc SOCKET LINE\n");
    return 2;
  }
  struct sockaddr_un sa;
  memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  if (strlen(argv[1]) >= sizeof sa.sun_path) {
    fprintf(stderr, "onerpc: socket path too long\n");
    return 1;
  }
  strcpy(sa.sun_path, argv[1]);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&sa, sizeof sa) != 0) {
    fprintf(stderr, "onerpc: connect %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  /* A host that never answers ends the run instead of hanging it. */
  struct timeval limit = {5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  size_t len = strlen(argv[2]);
  char out[8192];
  if (len + 1 > sizeof out) return 1;
  memcpy(out, argv[2], len);
  out[len++] = '\n';
  if (write(fd, out, len) != (ssize_t)len) {
    fprintf(stderr, "onerpc: write: %s\n", strerror(errno));
    return 1;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      fprintf(stderr, "onerpc: no reply\n");
      return 1;
    }
    if (memchr(buf, '\n', (size_t)n) != NULL) return 0;
  }
}
