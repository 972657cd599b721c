/* A stand-in for the audio.cpp speech provider, for tests only.
 *
 * It exports the provider's C functions and answers them deterministically: every synthesis is a
 * sine tone whose pitch follows the voice and whose length follows the text and the speaking rate.
 * An empty model file means ordinary behaviour; lines in the model file (and, for tests that share
 * a model file, the variable AUDIOCPP_FAKE_DIRECTIVES, directives separated by ';') switch on
 * failure modes:
 *
 *   fail STEP            the step returns status 7 with a detail text; STEP is one of
 *                        registry_create model_load session_create request_create text voice rate
 *                        option run result options_create
 *   fail options_set KEY that key is refused when an option object is filled
 *   no_detail            failures leave audiocpp_last_error returning null
 *   bad_utf8_detail      failure details contain an invalid UTF-8 byte
 *   null_STEP            the step succeeds but hands back a null handle (registry model session
 *                        result)
 *   unsupported          audiocpp_model_supports answers 0
 *   crash STEP           raise SIGSEGV in model_load or run
 *   hang STEP            sleep for a long time in model_load or run
 *   rate N               results report N Hz instead of the family's rate
 *   channels N           results report N channels
 *   samples N            results hold N samples (0 gives an empty result)
 *   nan_at I             sample I is NaN
 *   null_samples         results hand back a null sample pointer
 *   print TEXT           model_load writes TEXT to standard output and standard error
 *   stderr_bytes N       model_load writes N bytes of 'e' to standard error
 *
 * Directives of the registry, for the provider probe (which loads no model, so they come from
 * AUDIOCPP_FAKE_DIRECTIVES):
 *
 *   registry_status N    registry_create returns status N, handing back a registry anyway
 *   registry_stderr_bytes N  registry_create first writes N bytes of 'e' to standard error
 *   abort registry_create / crash registry_create / hang registry_create
 *                        raise SIGABRT, raise SIGSEGV or sleep for a long time there
 *   families N           the registry lists N families: "supertonic", then "family-1", ...
 *   family_fail I        the name at index I fails with status 7
 *   family_null I        the name at index I is a null pointer
 *   family_bad_utf8 I    the name at index I is not UTF-8
 *
 * Built with FAKE_WITHOUT_FAMILIES the two family entry points are left out.
 *
 * AUDIOCPP_FAKE_LOG names a file to which every call is appended as one line.
 * AUDIOCPP_FAKE_PID_FILE names a file to which registry_create appends the process id, so that a
 * test can tell that the process is gone.
 * AUDIOCPP_FAKE_ABI overrides the interface version (decimal or 0x hex).
 */
#define _GNU_SOURCE
#include <math.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

#ifndef FAKE_ABI_VERSION
#define FAKE_ABI_VERSION 0x000100u /* 0.1.0 */
#endif

typedef struct {
  const char* family;
  uint64_t reserved[3];
} fake_model_config;

typedef struct {
  const char* backend;
  int32_t device;
  int32_t threads;
} fake_backend_config;

typedef struct fake_options {
  int count;
} fake_options;

typedef struct fake_registry {
  int unused;
} fake_registry;

typedef struct fake_model {
  char family[64];
  char directives[4096];
} fake_model;

typedef struct fake_session {
  fake_model* model;
} fake_session;

typedef struct fake_request {
  size_t text_len;
  char voice[64];
  float rate;
} fake_request;

typedef struct fake_result {
  float* samples;
  size_t count;
  int32_t rate;
  int32_t channels;
} fake_result;

static char last_error[512];
static int have_error = 0;
static char current_directives[4096];

static void log_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static void log_line(const char* fmt, ...) {
  const char* path = getenv("AUDIOCPP_FAKE_LOG");
  if (!path || !*path) return;
  FILE* f = fopen(path, "a");
  if (!f) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(f, fmt, ap);
  va_end(ap);
  fputc('\n', f);
  fclose(f);
}

/* The value of directive `name` in the current directives ("" when it has no value), or NULL. */
static const char* directive(const char* name, char* value, size_t value_size) {
  const char* sources[2] = {current_directives, getenv("AUDIOCPP_FAKE_DIRECTIVES")};
  for (int s = 0; s < 2; ++s) {
    const char* p = sources[s];
    if (!p) continue;
    size_t name_len = strlen(name);
    while (*p) {
      const char* end = p + strcspn(p, "\n;");
      while (p < end && (*p == ' ' || *p == '\t')) ++p;
      if ((size_t)(end - p) >= name_len && strncmp(p, name, name_len) == 0 &&
          (p + name_len == end || p[name_len] == ' ')) {
        const char* v = p + name_len;
        while (v < end && *v == ' ') ++v;
        size_t n = (size_t)(end - v);
        while (n > 0 && (v[n - 1] == ' ' || v[n - 1] == '\r')) --n;
        if (n >= value_size) n = value_size - 1;
        memcpy(value, v, n);
        value[n] = '\0';
        return value;
      }
      p = *end ? end + 1 : end;
    }
  }
  return NULL;
}

static int has_directive(const char* name) {
  char buf[256];
  return directive(name, buf, sizeof buf) != NULL;
}

static int32_t fail_with(const char* what) {
  if (has_directive("no_detail")) {
    have_error = 0;
  } else if (has_directive("bad_utf8_detail")) {
    snprintf(last_error, sizeof last_error, "fake %s failure \xff here", what);
    have_error = 1;
  } else {
    snprintf(last_error, sizeof last_error, "fake %s failure", what);
    have_error = 1;
  }
  return 7;
}

static int fails(const char* step) {
  char name[96];
  snprintf(name, sizeof name, "fail %s", step);
  return has_directive(name);
}

static void maybe_crash_or_hang(const char* step) {
  char name[96];
  snprintf(name, sizeof name, "abort %s", step);
  if (has_directive(name)) {
    signal(SIGABRT, SIG_DFL);
    raise(SIGABRT);
  }
  snprintf(name, sizeof name, "crash %s", step);
  if (has_directive(name)) {
    fprintf(stderr, "fake provider crashing in %s\n", step);
    fflush(stderr);
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
  }
  snprintf(name, sizeof name, "hang %s", step);
  if (has_directive(name)) sleep(3600);
}

EXPORT uint32_t audiocpp_abi_version(void) {
  const char* over = getenv("AUDIOCPP_FAKE_ABI");
  log_line("abi_version");
  if (over && *over) return (uint32_t)strtoul(over, NULL, 0);
  return FAKE_ABI_VERSION;
}

EXPORT const char* audiocpp_last_error(void) { return have_error ? last_error : NULL; }

EXPORT void* audiocpp_options_create(void) {
  log_line("options_create");
  if (fails("options_create")) return NULL;
  fake_options* o = calloc(1, sizeof *o);
  return o;
}

EXPORT int32_t audiocpp_options_set(void* options, const char* key, const char* value) {
  log_line("options_set %s=%s", key, value);
  char refused[256];
  if (directive("fail options_set", refused, sizeof refused) && strcmp(refused, key) == 0)
    return fail_with("option");
  if (options) ((fake_options*)options)->count++;
  return 0;
}

EXPORT void audiocpp_options_free(void* options) {
  log_line("options_free %s", options ? "object" : "null");
  free(options);
}

EXPORT int32_t audiocpp_registry_create(const char* unused, void** out) {
  const char* espeak = getenv("AUDIOCPP_ESPEAK_DATA");
  log_line("registry_create %s", unused ? "string" : "null");
  log_line("env AUDIOCPP_ESPEAK_DATA=%s", espeak ? espeak : "(unset)");
  const char* pid_file = getenv("AUDIOCPP_FAKE_PID_FILE");
  if (pid_file && *pid_file) {
    FILE* f = fopen(pid_file, "a");
    if (f) {
      fprintf(f, "%ld\n", (long)getpid());
      fclose(f);
    }
  }
  char value[64];
  if (directive("registry_stderr_bytes", value, sizeof value)) {
    long n = atol(value);
    for (long i = 0; i < n; ++i) fputc('e', stderr);
    fputc('\n', stderr);
    fflush(stderr);
  }
  maybe_crash_or_hang("registry_create");
  if (fails("registry_create")) return fail_with("registry");
  if (has_directive("null_registry")) return 0;
  *out = calloc(1, sizeof(fake_registry));
  if (directive("registry_status", value, sizeof value)) return (int32_t)atoi(value);
  return 0;
}

EXPORT void audiocpp_registry_free(void* registry) {
  log_line("registry_free");
  free(registry);
}

#ifndef FAKE_ONE_FAMILY
__attribute__((unused)) static const char* const families[] = {"supertonic", "kokoro_tts"};
#else
__attribute__((unused)) static const char* const families[] = {"supertonic"};
#endif

#ifndef FAKE_WITHOUT_FAMILIES
static long directive_number(const char* name) {
  char value[64];
  if (!directive(name, value, sizeof value)) return -1;
  return atol(value);
}

static size_t family_count(void) {
  long n = directive_number("families");
  return n >= 0 ? (size_t)n : sizeof families / sizeof families[0];
}

EXPORT size_t audiocpp_registry_family_count(void* registry) {
  (void)registry;
  log_line("registry_family_count");
  return family_count();
}

EXPORT int32_t audiocpp_registry_family(void* registry, size_t index, const char** out) {
  static char generated[64];
  (void)registry;
  log_line("registry_family %zu", index);
  if (index >= family_count()) return fail_with("family index");
  if ((long)index == directive_number("family_fail")) return fail_with("family name");
  if ((long)index == directive_number("family_null")) return 0;
  if ((long)index == directive_number("family_bad_utf8")) {
    *out = "bad\xff name";
    return 0;
  }
  if (directive_number("families") < 0) {
    *out = families[index];
  } else if (index == 0) {
    *out = "supertonic";
  } else {
    snprintf(generated, sizeof generated, "family-%zu", index);
    *out = generated;
  }
  return 0;
}
#endif

static void read_directives(const char* path, char* out, size_t size) {
  out[0] = '\0';
  FILE* f = fopen(path, "r");
  if (!f) return;
  size_t n = fread(out, 1, size - 1, f);
  out[n] = '\0';
  fclose(f);
}

EXPORT int32_t audiocpp_model_load(void* registry, const char* path,
                                   const fake_model_config* config, void* options, void** out) {
  log_line("model_load family=%s model=%s options=%s", config->family, path,
           options ? "object" : "null");
  if (!registry) return fail_with("model load without registry");
  FILE* probe = fopen(path, "r");
  if (!probe) return fail_with("model file open");
  fclose(probe);
  read_directives(path, current_directives, sizeof current_directives);
  char value[256];
  if (directive("print", value, sizeof value)) {
    printf("%s\n", value);
    fflush(stdout);
    fprintf(stderr, "%s\n", value);
  }
  if (directive("stderr_bytes", value, sizeof value)) {
    long n = atol(value);
    for (long i = 0; i < n; ++i) fputc('e', stderr);
    fflush(stderr);
  }
  maybe_crash_or_hang("model_load");
  if (fails("model_load")) return fail_with("model load");
  if (has_directive("null_model")) return 0;
  fake_model* m = calloc(1, sizeof *m);
  snprintf(m->family, sizeof m->family, "%s", config->family);
  memcpy(m->directives, current_directives, sizeof m->directives);
  *out = m;
  return 0;
}

EXPORT void audiocpp_model_free(void* model) {
  log_line("model_free");
  free(model);
}

EXPORT int32_t audiocpp_model_supports(void* model, const char* task, const char* mode) {
  (void)model;
  log_line("model_supports %s %s", task, mode);
  if (has_directive("unsupported")) return 0;
  return strcmp(task, "tts") == 0 && strcmp(mode, "offline") == 0 ? 1 : 0;
}

EXPORT int32_t audiocpp_session_create(void* model, const char* task, const char* mode,
                                       const fake_backend_config* config, void* options,
                                       void** out) {
  log_line("session_create %s %s backend=%s device=%d threads=%d options=%s", task, mode,
           config->backend, config->device, config->threads, options ? "object" : "null");
  if (fails("session_create")) return fail_with("session creation");
  if (has_directive("null_session")) return 0;
  fake_session* s = calloc(1, sizeof *s);
  s->model = model;
  *out = s;
  return 0;
}

EXPORT void audiocpp_session_free(void* session) {
  log_line("session_free");
  free(session);
}

EXPORT void* audiocpp_request_create(void) {
  log_line("request_create");
  if (fails("request_create")) return NULL;
  fake_request* r = calloc(1, sizeof *r);
  r->rate = 1.0f;
  return r;
}

EXPORT void audiocpp_request_free(void* request) {
  log_line("request_free");
  free(request);
}

EXPORT int32_t audiocpp_request_set_text(void* request, const char* text, const char* language) {
  log_line("request_set_text language=%s text=%s", language, text);
  if (fails("text")) return fail_with("text");
  ((fake_request*)request)->text_len = strlen(text);
  return 0;
}

EXPORT int32_t audiocpp_request_set_voice_id(void* request, const char* voice) {
  log_line("request_set_voice_id %s", voice);
  if (fails("voice")) return fail_with("voice");
  snprintf(((fake_request*)request)->voice, sizeof((fake_request*)request)->voice, "%s", voice);
  return 0;
}

EXPORT int32_t audiocpp_request_set_speaking_rate(void* request, float rate) {
  log_line("request_set_speaking_rate %g", (double)rate);
  if (fails("rate")) return fail_with("speaking rate");
  ((fake_request*)request)->rate = rate;
  return 0;
}

EXPORT int32_t audiocpp_request_set_option(void* request, const char* key, const char* value) {
  (void)request;
  log_line("request_set_option %s=%s", key, value);
  if (fails("option")) return fail_with("request option");
  return 0;
}

EXPORT int32_t audiocpp_session_run(void* session, void* request, void** out) {
  log_line("session_run");
  maybe_crash_or_hang("run");
  if (fails("run")) return fail_with("synthesis");
  if (has_directive("null_result")) return 0;
  fake_session* s = session;
  fake_request* r = request;
  int kokoro = strcmp(s->model->family, "kokoro_tts") == 0;
  fake_result* res = calloc(1, sizeof *res);
  res->rate = kokoro ? 24000 : 44100;
  res->channels = 1;
  char value[64];
  if (directive("rate", value, sizeof value)) res->rate = atoi(value);
  if (directive("channels", value, sizeof value)) res->channels = atoi(value);
  /* A tenth of a second per character, at least half a second, shorter when spoken faster. */
  double seconds = 0.1 * (double)r->text_len;
  if (seconds < 0.5) seconds = 0.5;
  seconds /= r->rate > 0 ? r->rate : 1.0;
  size_t count = (size_t)(seconds * (kokoro ? 24000 : 44100));
  if (directive("samples", value, sizeof value)) count = (size_t)strtoull(value, NULL, 10);
  res->count = count;
  if (!has_directive("null_samples") && count > 0) {
    res->samples = malloc(count * sizeof(float));
    unsigned pitch = 0;
    for (const char* v = r->voice; *v; ++v) pitch = pitch * 31u + (unsigned char)*v;
    double freq = 220.0 + (double)(pitch % 440u);
    for (size_t i = 0; i < count; ++i)
      res->samples[i] =
          (float)(0.5 * sin(2.0 * M_PI * freq * (double)i / (kokoro ? 24000 : 44100)));
    if (directive("nan_at", value, sizeof value)) {
      size_t at = (size_t)strtoull(value, NULL, 10);
      if (at < count) res->samples[at] = NAN;
    }
  }
  *out = res;
  return 0;
}

EXPORT int32_t audiocpp_result_audio(void* result, const float** samples, size_t* count,
                                     int32_t* rate, int32_t* channels) {
  log_line("result_audio");
  if (fails("result")) return fail_with("audio result");
  fake_result* r = result;
  *samples = r->samples;
  *count = r->count;
  *rate = r->rate;
  *channels = r->channels;
  return 0;
}

#ifndef FAKE_WITHOUT_RESULT_FREE
EXPORT void audiocpp_result_free(void* result) {
  log_line("result_free");
  fake_result* r = result;
  if (r) free(r->samples);
  free(r);
}
#endif
