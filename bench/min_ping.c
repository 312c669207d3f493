/* The floor for a one-request client: connect to a unix socket, send one
 * line, read the answer line, print it. What `tavrin-agent task` does for
 * one request, with nothing else around it. Usage: min_ping SOCKET LINE */
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
  if (fd < 0 || connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) return 1;
  size_t len = strlen(argv[2]);
  char line[4096];
  if (len + 1 > sizeof line) return 1;
  memcpy(line, argv[2], len);
  line[len++] = '\n';
  if (write(fd, line, len) != (ssize_t)len) return 1;
  size_t got = 0;
  while (got < sizeof line) {
    ssize_t n = read(fd, line + got, sizeof line - got);
    if (n <= 0) return 1;
    got += (size_t)n;
    if (memchr(line, '\n', got)) break;
  }
  return write(1, line, got) == (ssize_t)got ? 0 : 1;
}
