/* A scripted stand-in for the runtime probe child, for tests only. It is started the way the
 * real child is ("__inventory-probe" and the candidate) and does what its environment says:
 *
 *   FAKE_PROBE_LOG     a file to which it appends its arguments and LD_LIBRARY_PATH on start
 *   FAKE_PROBE_STDERR  written to standard error as is
 *   FAKE_PROBE_OUTPUT  written to standard output as is (no newline added)
 *   FAKE_PROBE_FLOOD   then N more bytes of ' ' on standard output
 *   FAKE_PROBE_SLEEP   then sleeps N seconds
 *   FAKE_PROBE_SIGNAL  then dies by signal N (without a core file)
 *   FAKE_PROBE_EXIT    then exits with status N (0 when unset)
 */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

static long number(const char* name, long otherwise) {
  const char* v = getenv(name);
  return v && *v ? atol(v) : otherwise;
}

static void write_all_to(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) return;
    data += n;
    size -= (size_t)n;
  }
}

static void write_all(const char* data, size_t size) { write_all_to(STDOUT_FILENO, data, size); }

int main(int argc, char** argv) {
  const char* log = getenv("FAKE_PROBE_LOG");
  if (log && *log) {
    FILE* f = fopen(log, "a");
    if (f) {
      for (int i = 1; i < argc; ++i) fprintf(f, "%s%s", i > 1 ? " " : "", argv[i]);
      const char* path = getenv("LD_LIBRARY_PATH");
      fprintf(f, "\nLD_LIBRARY_PATH=%s\npid=%ld\n", path ? path : "(unset)", (long)getpid());
      fclose(f);
    }
  }
  const char* diagnostics = getenv("FAKE_PROBE_STDERR");
  if (diagnostics) write_all_to(STDERR_FILENO, diagnostics, strlen(diagnostics));
  const char* output = getenv("FAKE_PROBE_OUTPUT");
  if (output) write_all(output, strlen(output));
  long flood = number("FAKE_PROBE_FLOOD", 0);
  if (flood > 0) {
    static char block[65536];
    memset(block, ' ', sizeof block);
    while (flood > 0) {
      size_t n = flood > (long)sizeof block ? sizeof block : (size_t)flood;
      write_all(block, n);
      flood -= (long)n;
    }
  }
  long seconds = number("FAKE_PROBE_SLEEP", 0);
  if (seconds > 0) sleep((unsigned)seconds);
  long sig = number("FAKE_PROBE_SIGNAL", 0);
  if (sig > 0) {
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    signal((int)sig, SIG_DFL);
    raise((int)sig);
  }
  return (int)number("FAKE_PROBE_EXIT", 0);
}
