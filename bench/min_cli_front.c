/* The limit for one-shot runs behind HTTP: a thread per connection that,
 * for every request, starts the tool in the home root with the tool
 * environment every run must carry (tool_environment.h, built afresh for each
 * run as the service builds it), collects its outputs and exit, and
 * answers with a fixed JSON reply around its standard output. It checks,
 * locks, bounds and logs nothing, so it costs only what any service that
 * runs the tool behind HTTP must pay. Run it in place of the service:
 *
 *   nv_bench_load cli --service nv_bench_min_cli_front ...
 *
 * Reads PORT, VELLIX_BIN and VELLIX_HOME_ROOT like the service. */
#define _GNU_SOURCE /* memmem, strcasestr, addchdir */
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tool_environment.h"

static const char* tool;
static const char* home;

/* Runs the tool once; its standard output (up to `size` bytes) in `out`. */
static size_t runTool(char* out, size_t size) {
  int output[2], errors[2];
  if (pipe2(output, O_CLOEXEC) != 0 || pipe2(errors, O_CLOEXEC) != 0) exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errors[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, home);
  char* argv[] = {(char*)tool, "view", "report.docx", NULL};
  char** environment = toolEnvironment(tool);
  pid_t pid;
  if (posix_spawn(&pid, tool, &actions, NULL, argv, environment) != 0) exit(1);
  posix_spawn_file_actions_destroy(&actions);
  freeToolEnvironment(environment);
  close(output[1]);
  close(errors[1]);
  size_t used = 0;
  char discard[4096];
  struct pollfd ends[2] = {{output[0], POLLIN, 0}, {errors[0], POLLIN, 0}};
  for (int open = 2; open > 0;) {
    if (poll(ends, 2, -1) < 0) exit(1);
    for (int i = 0; i < 2; ++i) {
      if (ends[i].fd < 0 || ends[i].revents == 0) continue;
      const ssize_t n = i == 0 ? read(ends[i].fd, out + used, size - used)
                               : read(ends[i].fd, discard, sizeof discard);
      if (n <= 0) {
        close(ends[i].fd);
        ends[i].fd = -1;
        --open;
      } else if (i == 0) {
        used += (size_t)n;
      }
    }
  }
  int status;
  waitpid(pid, &status, 0);
  return used;
}

static void* serve(void* connection) {
  const int fd = (int)(long)connection;
  char request[8192];
  size_t used = 0;
  for (;;) {
    const char* end = memmem(request, used, "\r\n\r\n", 4);
    if (end == NULL) {
      const ssize_t n = read(fd, request + used, sizeof request - used);
      if (n <= 0) break;
      used += (size_t)n;
      continue;
    }
    const char* length = strcasestr(request, "content-length:");
    const size_t whole =
        (size_t)(end - request) + 4 + (length != NULL ? strtoul(length + 15, NULL, 10) : 0);
    while (used < whole) {
      const ssize_t n = read(fd, request + used, sizeof request - used);
      if (n <= 0) return NULL;
      used += (size_t)n;
    }
    char output[4096];
    const size_t printed = runTool(output, sizeof output);
    char body[4200];
    const int bodyLength = snprintf(body, sizeof body,
                                    "{\"ok\":true,\"exitCode\":0,\"stdout\":\"%.*s\\n\",\"stderr\":\"\"}",
                                    (int)(printed > 0 ? printed - 1 : 0), output);
    char reply[4400];
    const int replyLength = snprintf(
        reply, sizeof reply,
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s",
        bodyLength, body);
    if (write(fd, reply, (size_t)replyLength) != replyLength) break;
    memmove(request, request + whole, used - whole);
    used -= whole;
  }
  close(fd);
  return NULL;
}

int main(void) {
  tool = getenv("VELLIX_BIN");
  home = getenv("VELLIX_HOME_ROOT");
  const char* port = getenv("PORT");
  if (tool == NULL || home == NULL || port == NULL) return 2;

  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in address = {.sin_family = AF_INET,
                                .sin_port = htons((uint16_t)atoi(port)),
                                .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  if (bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
      listen(listener, 128) != 0) {
    return 1;
  }
  for (;;) {
    const int connection = accept(listener, NULL, NULL);
    if (connection < 0) continue;
    setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    pthread_t thread;
    if (pthread_create(&thread, NULL, serve, (void*)(long)connection) != 0) return 1;
    pthread_detach(thread);
  }
}
