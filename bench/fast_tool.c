/* A stand-in for the document tool that costs next to nothing, so that the
 * benchmarks see the service's own overhead:
 *   fast_tool mcp        answers every line on standard input that has an
 *                        "id" with one fixed reply line under that id, at
 *                        once and in turn; a line without one (a
 *                        notification) gets none
 *   fast_tool ... big    prints 64 MiB of text lines (no byte needs escaping
 *                        in JSON but the line feeds)
 *   fast_tool ... heavy.docx html
 *                        a heavy rendering: fills 48 MiB and reads it back
 *                        twice before it prints one short line
 *   fast_tool ...        prints one short line
 * and exits 0. */
#define _GNU_SOURCE
#include <string.h>
#include <unistd.h>

static const char kReplyHead[] = "{\"jsonrpc\":\"2.0\",\"id\":";
static const char kReplyTail[] =
    ",\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"ok\"}]}}\n";

static int writeAll(const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(STDOUT_FILENO, data, size);
    if (n <= 0) return -1;
    data += n;
    size -= (size_t)n;
  }
  return 0;
}

/* The reply to one line, into `out`; 0 bytes when the line has no "id". The
 * first "id" member is taken for the line's own: the benchmarks write it
 * first, as the service does. */
static size_t replyTo(const char* line, size_t size, char* out) {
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
  memcpy(out + n, kReplyTail, sizeof kReplyTail - 1);
  return n + sizeof kReplyTail - 1;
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
  if (argc > 1 && strcmp(argv[1], "mcp") == 0) return echoReplies();
  if (argc > 2 && strcmp(argv[2], "big") == 0) return printBig();
  if (argc > 2 && strcmp(argv[2], "heavy.docx") == 0) return renderHeavy();
  static const char kLine[] = "ok\n";
  return writeAll(kLine, sizeof kLine - 1) == 0 ? 0 : 1;
}
