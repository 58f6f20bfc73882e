/* The limit for HTTP benchmarks: one thread over epoll that answers every
 * request it sees (each blank line ending a header block) with one fixed
 * reply. It parses nothing else, so it costs only the system calls that any
 * HTTP/1.1 keep-alive server must make.
 *
 * Usage: nv_bench_responder PORT   (listens on 127.0.0.1) */
#define _GNU_SOURCE /* accept4 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

static const char kReply[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n"
    "{\"ok\":true}";

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in address = {.sin_family = AF_INET,
                                .sin_port = htons((uint16_t)atoi(argv[1])),
                                .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  if (bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
      listen(listener, 4096) != 0) {
    perror("listen");
    return 1;
  }
  int poller = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event event = {.events = EPOLLIN, .data.fd = listener};
  epoll_ctl(poller, EPOLL_CTL_ADD, listener, &event);
  /* Per connection, only how much of "\r\n\r\n" has been seen. */
  static unsigned char matchedBy[1 << 16];
  struct epoll_event ready[256];
  char input[16384];
  for (;;) {
    int count = epoll_wait(poller, ready, 256, -1);
    for (int i = 0; i < count; ++i) {
      int fd = ready[i].data.fd;
      if (fd == listener) {
        int client;
        while ((client = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
          if (client >= (int)sizeof matchedBy) {
            close(client);
            continue;
          }
          matchedBy[client] = 0;
          setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          struct epoll_event added = {.events = EPOLLIN, .data.fd = client};
          epoll_ctl(poller, EPOLL_CTL_ADD, client, &added);
        }
        continue;
      }
      unsigned matched = matchedBy[fd];
      ssize_t n = read(fd, input, sizeof input);
      if (n <= 0) {
        close(fd);
        continue;
      }
      unsigned replies = 0;
      for (ssize_t k = 0; k < n; ++k) {
        char want = (matched % 2 == 0) ? '\r' : '\n';
        if (input[k] == want) {
          if (++matched == 4) {
            ++replies;
            matched = 0;
          }
        } else {
          matched = input[k] == '\r' ? 1 : 0;
        }
      }
      for (unsigned r = 0; r < replies; ++r) {
        if (write(fd, kReply, sizeof kReply - 1) < 0) break;
      }
      matchedBy[fd] = (unsigned char)matched;
    }
  }
}
