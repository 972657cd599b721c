// Test stand-in for libcurl, opened in its place through the loader's substitution seam. It never
// touches the network: it records the options it is given, refuses those a test names (as a
// libcurl older than ours refuses what it does not know), and "performs" a transfer that
// receives nothing.
//   FAKE_CURL_REFUSE  option numbers, separated by spaces, answered with CURLE_UNKNOWN_OPTION
//   FAKE_CURL_LOG     file to append one line to per call: "setopt <option> <value>" for an
//                     option whose value is a number, "setopt <option>" for any other, "perform"
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int handle;

static void log_line(const char* format, ...) {
  const char* path = getenv("FAKE_CURL_LOG");
  if (path == NULL || *path == '\0') return;
  FILE* log = fopen(path, "a");
  if (log == NULL) return;
  va_list args;
  va_start(args, format);
  vfprintf(log, format, args);
  va_end(args);
  fputc('\n', log);
  fclose(log);
}

static int refused(int option) {
  const char* list = getenv("FAKE_CURL_REFUSE");
  if (list == NULL) return 0;
  while (*list != '\0') {
    char* end = NULL;
    const long number = strtol(list, &end, 10);
    if (end == list) return 0;
    if (number == option) return 1;
    list = end;
  }
  return 0;
}

CURLcode(curl_global_init)(long flags) {
  (void)flags;
  return CURLE_OK;
}

CURL*(curl_easy_init)(void) { return (CURL*)&handle; }

CURLcode(curl_easy_setopt)(CURL* curl, CURLoption option, ...) {
  (void)curl;
  if (refused((int)option)) return CURLE_UNKNOWN_OPTION;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    va_list args;
    va_start(args, option);
    const long value = va_arg(args, long);
    va_end(args);
    log_line("setopt %d %ld", (int)option, value);
  } else {
    log_line("setopt %d", (int)option);
  }
  return CURLE_OK;
}

CURLcode(curl_easy_perform)(CURL* curl) {
  (void)curl;
  log_line("perform");
  return CURLE_OK;
}

const char*(curl_easy_strerror)(CURLcode code) {
  return code == CURLE_UNKNOWN_OPTION ? "refused by the stand-in" : "stand-in error";
}

void(curl_easy_cleanup)(CURL* curl) { (void)curl; }
