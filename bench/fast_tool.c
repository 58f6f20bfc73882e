/* A stand-in for the document tool that costs next to nothing, so that the
 * benchmarks see the service's own overhead:
 *   fast_tool mcp        answers every line on standard input that has an
 *                        "id" with one fixed reply line under that id, at
 *                        once and in turn; a line without one (a
 *                        notification) gets none
 *   NV_BENCH_CALL_MS=N fast_tool mcp
 *                        a child that serves side by side, as a tool whose
 *                        calls take time does: each "tools/call" is answered
 *                        N ms after it arrived, while the lines after it are
 *                        read and answered meanwhile; an "initialize" gets a
 *                        result an MCP client accepts, any other request an
 *                        empty result at once. One thread and a queue of
 *                        held replies, due in arrival order as they all wait
 *                        the same N; each reply line is written whole. The
 *                        method is found as the service and the benchmarks
 *                        write it, without spaces: "method":"tools/call".
 *                        (The service hands its environment to the tool, so
 *                        the variable set for the service reaches its child.)
 *   fast_tool ... big    prints 64 MiB of text lines (no byte needs escaping
 *                        in JSON but the line feeds)
 *   fast_tool ... heavy.docx html
 *                        a heavy rendering: fills 48 MiB and reads it back
 *                        twice before it prints one short line
 *   fast_tool ...        prints one short line
 * and exits 0. */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static const char kReplyHead[] = "{\"jsonrpc\":\"2.0\",\"id\":";
static const char kReplyTail[] =
    ",\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"ok\"}]}}\n";
static const char kEmptyTail[] = ",\"result\":{}}\n";
static const char kInitializeTail[] =
    ",\"result\":{\"protocolVersion\":\"2025-06-18\",\"capabilities\":{\"tools\":{}},"
    "\"serverInfo\":{\"name\":\"nv_bench_tool\",\"version\":\"1.0.0\"}}}\n";

static int writeAll(const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(STDOUT_FILENO, data, size);
    if (n <= 0) return -1;
    data += n;
    size -= (size_t)n;
  }
  return 0;
}

/* The reply to one line, into `out` (room for the line and 256 bytes more),
 * ending in `tail`, which holds the result; 0 bytes when the line has no
 * "id". The first "id" member is taken for the line's own: the benchmarks
 * write it first, as the service does. */
static size_t replyWith(const char* line, size_t size, const char* tail, size_t tailSize,
                        char* out) {
  const char* id = memmem(line, size, "\"id\":", 5);
  if (id == NULL) return 0;
  id += 5;
  const char* end = id;
  while (end < line + size && *end != ',' && *end != '}') ++end;
  size_t n = 0;
  memcpy(out + n, kReplyHead, sizeof kReplyHead - 1);
  n += sizeof kReplyHead - 1;
  memcpy(out + n, id, (size_t)(end - id));
  n += (size_t)(end - id);
  memcpy(out + n, tail, tailSize);
  return n + tailSize;
}

static size_t replyTo(const char* line, size_t size, char* out) {
  return replyWith(line, size, kReplyTail, sizeof kReplyTail - 1, out);
}

static int echoReplies(void) {
  static char input[1 << 20];
  static char replies[1 << 20];
  size_t held = 0;
  ssize_t n;
  while ((n = read(STDIN_FILENO, input + held, sizeof input - held)) > 0) {
    held += (size_t)n;
    size_t start = 0;
    size_t written = 0;
    for (size_t k = 0; k < held; ++k) {
      if (input[k] != '\n') continue;
      if (written + 256 + (k - start) > sizeof replies) {
        if (writeAll(replies, written) != 0) return 1;
        written = 0;
      }
      written += replyTo(input + start, k - start, replies + written);
      start = k + 1;
    }
    if (writeAll(replies, written) != 0) return 1;
    memmove(input, input + start, held - start);
    held -= start;
    if (held == sizeof input) held = 0; /* a line longer than the buffer: dropped */
  }
  return 0;
}

static long long nowNanos(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

/* A tools/call reply held until it is due. */
typedef struct {
  long long dueNanos;
  size_t size;
  char* line;  /* owned */
} HeldReply;

/* The held replies, oldest first: held[first] to held[count - 1]. */
static HeldReply* held;
static size_t heldFirst, heldCount, heldCapacity;

static int holdReply(long long dueNanos, const char* line, size_t size) {
  if (heldCount == heldCapacity) {
    if (heldFirst > 0) {
      memmove(held, held + heldFirst, (heldCount - heldFirst) * sizeof *held);
      heldCount -= heldFirst;
      heldFirst = 0;
    } else {
      heldCapacity = heldCapacity ? 2 * heldCapacity : 64;
      held = realloc(held, heldCapacity * sizeof *held);
      if (held == NULL) return -1;
    }
  }
  char* copy = malloc(size);
  if (copy == NULL) return -1;
  memcpy(copy, line, size);
  held[heldCount++] = (HeldReply){dueNanos, size, copy};
  return 0;
}

/* Whole reply lines gathered for one write. */
static char outgoing[1 << 20];
static size_t outgoingSize;

static int queueOutgoing(const char* line, size_t size) {
  if (outgoingSize + size > sizeof outgoing) {
    if (writeAll(outgoing, outgoingSize) != 0) return -1;
    outgoingSize = 0;
  }
  memcpy(outgoing + outgoingSize, line, size);
  outgoingSize += size;
  return 0;
}

/* Answers one request line: a tools/call is held for `delayNanos`, any other
 * request answered at once. */
static int answerSideBySide(const char* line, size_t size, long long delayNanos) {
  static const char kCall[] = "\"method\":\"tools/call\"";
  static const char kInitialize[] = "\"method\":\"initialize\"";
  static char reply[(1 << 20) + 512];
  const int isCall = memmem(line, size, kCall, sizeof kCall - 1) != NULL;
  const int isInitialize = memmem(line, size, kInitialize, sizeof kInitialize - 1) != NULL;
  size_t n;
  if (isCall) {
    n = replyTo(line, size, reply);
  } else if (isInitialize) {
    n = replyWith(line, size, kInitializeTail, sizeof kInitializeTail - 1, reply);
  } else {
    n = replyWith(line, size, kEmptyTail, sizeof kEmptyTail - 1, reply);
  }
  if (n == 0) return 0;
  return isCall ? holdReply(nowNanos() + delayNanos, reply, n) : queueOutgoing(reply, n);
}

static int serveSideBySide(long long delayNanos) {
  static char input[1 << 20];
  size_t inputSize = 0;
  for (;;) {
    int timeoutMs = -1;
    if (heldFirst < heldCount) {
      const long long left = held[heldFirst].dueNanos - nowNanos();
      timeoutMs = left > 0 ? (int)((left + 999999) / 1000000) : 0;
    }
    struct pollfd in = {.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
    const int ready = poll(&in, 1, timeoutMs);
    if (ready < 0 && errno != EINTR) return 1;
    if (ready > 0) {
      const ssize_t n = read(STDIN_FILENO, input + inputSize, sizeof input - inputSize);
      if (n <= 0) return 0; /* the end of input: what is held is dropped */
      inputSize += (size_t)n;
      size_t start = 0;
      for (size_t k = 0; k < inputSize; ++k) {
        if (input[k] != '\n') continue;
        if (answerSideBySide(input + start, k - start, delayNanos) != 0) return 1;
        start = k + 1;
      }
      memmove(input, input + start, inputSize - start);
      inputSize -= start;
      if (inputSize == sizeof input) inputSize = 0; /* a line longer than the buffer: dropped */
    }
    const long long now = nowNanos();
    for (; heldFirst < heldCount && held[heldFirst].dueNanos <= now; ++heldFirst) {
      if (queueOutgoing(held[heldFirst].line, held[heldFirst].size) != 0) return 1;
      free(held[heldFirst].line);
    }
    if (outgoingSize > 0 && writeAll(outgoing, outgoingSize) != 0) return 1;
    outgoingSize = 0;
  }
}

static int printBig(void) {
  static char block[1 << 20];
  memset(block, 'x', sizeof block);
  for (size_t at = 1023; at < sizeof block; at += 1024) block[at] = '\n';
  for (int i = 0; i < 64; ++i) {
    if (writeAll(block, sizeof block) != 0) return 1;
  }
  return 0;
}

/* A run's peak memory and CPU time, as a real tool's rendering of a large
 * document costs them. */
static int renderHeavy(void) {
  enum { kBytes = 48 << 20 };
  static unsigned char pages[kBytes];
  memset(pages, 1, sizeof pages);
  unsigned long sum = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t at = 0; at < sizeof pages; at += 64) sum += pages[at] + (unsigned)pass;
  }
  return writeAll(sum != 0 ? "ok\n" : "\n", sum != 0 ? 3 : 1) == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "mcp") == 0) {
    const char* callMs = getenv("NV_BENCH_CALL_MS");
    if (callMs != NULL) return serveSideBySide(atoll(callMs) * 1000000LL);
    return echoReplies();
  }
  if (argc > 2 && strcmp(argv[2], "big") == 0) return printBig();
  if (argc > 2 && strcmp(argv[2], "heavy.docx") == 0) return renderHeavy();
  static const char kLine[] = "ok\n";
  return writeAll(kLine, sizeof kLine - 1) == 0 ? 0 : 1;
}
