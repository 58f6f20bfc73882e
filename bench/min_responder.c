/* The limit for HTTP benchmarks: one thread over epoll that answers every
 * request it sees (each blank line ending a header block) with one fixed
 * reply, and writes for it the request log line that the service writes:
 * local date and time, method, target as sent and the elapsed time, each
 * line whole on standard error, the lines of one epoll turn in one write (as
 * the service batches those of one loop turn). It parses nothing beyond the
 * request line, so it costs only the system calls that any HTTP/1.1
 * keep-alive server with a request log must make.
 *
 * Usage: nv_bench_responder PORT   (listens on 127.0.0.1) */
#define _GNU_SOURCE /* accept4 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static const char kReply[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n"
    "{\"ok\":true}";

enum { kConnections = 1 << 16, kLineKept = 96 };

/* Per connection: how much of "\r\n\r\n" has been seen, and the start of the
 * request line of the request being read (method and target, for the log). */
struct Connection {
  unsigned char matched;
  unsigned char lineUsed;
  unsigned char lineDone;
  char line[kLineKept];
};
static struct Connection connections[kConnections];

/* The log lines of one epoll turn, written together. */
static char logText[1 << 16];
static size_t logUsed;

/* "YYYY/MM/DD HH:MM:SS ", made again only when the second changes. */
static const char* timestampPrefix(void) {
  static time_t cachedSecond = -1;
  static char cached[32];
  const time_t now = time(NULL);
  if (now != cachedSecond) {
    struct tm local;
    localtime_r(&now, &local);
    strftime(cached, sizeof cached, "%Y/%m/%d %H:%M:%S ", &local);
    cachedSecond = now;
  }
  return cached;
}

static long long nowNanos(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000 + t.tv_nsec;
}

static void flushLog(void) {
  size_t written = 0;
  while (written < logUsed) {
    const ssize_t n = write(STDERR_FILENO, logText + written, logUsed - written);
    if (n <= 0) break;
    written += (size_t)n;
  }
  logUsed = 0;
}

/* Queues "<prefix><method> <target> <elapsed>" for the request line kept in
 * `line`; a request is answered at once, so the elapsed time is whole
 * milliseconds at most. */
static void logRequest(const char* line, size_t used, long long startedAt) {
  const char* methodEnd = memchr(line, ' ', used);
  if (methodEnd == NULL) methodEnd = line + used;
  const size_t rest = used - (size_t)(methodEnd - line);
  const char* target = rest > 0 ? methodEnd + 1 : methodEnd;
  const char* targetEnd = memchr(target, ' ', rest > 0 ? rest - 1 : 0);
  if (targetEnd == NULL) targetEnd = line + used;
  const long long ms = (nowNanos() - startedAt) / 1000000;
  char elapsed[24];
  if (ms == 0) {
    strcpy(elapsed, "0s");
  } else {
    snprintf(elapsed, sizeof elapsed, "%lldms", ms);
  }
  if (logUsed + 256 > sizeof logText) flushLog();
  const int n = snprintf(logText + logUsed, sizeof logText - logUsed, "%s%.*s %.*s %s\n",
                         timestampPrefix(), (int)(methodEnd - line), line,
                         (int)(targetEnd - target), target, elapsed);
  if (n > 0) logUsed += (size_t)n;
}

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
  struct epoll_event ready[256];
  char input[16384];
  for (;;) {
    int count = epoll_wait(poller, ready, 256, -1);
    for (int i = 0; i < count; ++i) {
      int fd = ready[i].data.fd;
      if (fd == listener) {
        int client;
        while ((client = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
          if (client >= kConnections) {
            close(client);
            continue;
          }
          memset(&connections[client], 0, offsetof(struct Connection, line));
          setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          struct epoll_event added = {.events = EPOLLIN, .data.fd = client};
          epoll_ctl(poller, EPOLL_CTL_ADD, client, &added);
        }
        continue;
      }
      ssize_t n = read(fd, input, sizeof input);
      if (n <= 0) {
        close(fd);
        continue;
      }
      const long long startedAt = nowNanos();
      struct Connection* c = &connections[fd];
      unsigned replies = 0;
      for (ssize_t k = 0; k < n; ++k) {
        const char byte = input[k];
        if (!c->lineDone) {
          if (byte == '\r' || byte == '\n') {
            c->lineDone = c->lineUsed > 0;
          } else if (c->lineUsed < kLineKept) {
            c->line[c->lineUsed++] = byte;
          }
        }
        char want = (c->matched % 2 == 0) ? '\r' : '\n';
        if (byte == want) {
          if (++c->matched == 4) {
            ++replies;
            logRequest(c->line, c->lineUsed, startedAt);
            c->matched = 0;
            c->lineUsed = 0;
            c->lineDone = 0;
          }
        } else {
          c->matched = byte == '\r' ? 1 : 0;
        }
      }
      for (unsigned r = 0; r < replies; ++r) {
        if (write(fd, kReply, sizeof kReply - 1) < 0) break;
      }
    }
    flushLog();
  }
}
