/* A stand-in for the OpenVINO C library, for tests only. It exports the entry points the program
 * looks up and behaves like a small, deterministic runtime:
 *  - devices: the name attributes of the <plugin .../> elements of the plugins.xml given to core
 *    creation, or OPENVINO_FAKE_DEVICES=CPU,GPU.0 in their place;
 *  - graphs: only its own text files, first line "fake-openvino-graph", then directives
 *    ("inputs NAME...", "output NAME", "duration S", "channels N", "extra_frames K",
 *    "samples_per_frame N", "zero_output", "nan", "fail ENTRY", "fail_property KEY", "no_blob",
 *    "empty_blob", "loaded_from_cache TEXT", "execution_devices TEXT", "oversized_output N": the
 *    first N inferences of the compiled graph give an output whose byte size reads as SIZE_MAX,
 *    more than any vector can hold);
 *    OPENVINO_FAKE_DIRECTIVES="a;b" adds directives to every graph and to calls without a graph;
 *  - with CACHE_DIR set for the compile's device, one .blob per (graph bytes, device, shapes);
 *  - OPENVINO_FAKE_LOG=FILE: one line per call and, at exit, "live N" (objects never released);
 *  - fake_openvino_own_seconds(): the time spent so far inside the tensor, request and inference
 *    entry points (the stand-in's own share of a run, for benchmarks);
 *  - fake_openvino_live(KIND): how many objects of a kind ("requests", "tensors",
 *    "compiled_models") are alive now, -1 for an unknown kind. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "backends/supertonic/openvino_c_api.h"

// Marks each entry point the program looks up as exported, so it is visible from the shared object
// whatever default visibility the build uses.
#define EXPORT __attribute__((visibility("default")))

#ifndef FAKE_VERSION
// Can be defined at build time to change the version reported by ov_get_openvino_version, whose
// build number always gets "-0-kestrune-fake" appended.
#define FAKE_VERSION "2025.1.0"
#endif

// Caps on the fixed arrays: declared inputs, fail entries and stored shapes are limited to
// MAX_NAMES, a rank to MAX_DIMS, a core's devices to MAX_DEVICES and its properties to MAX_PROPS.
#define MAX_NAMES 16
#define MAX_DIMS 8
#define MAX_DEVICES 16
#define MAX_PROPS 32

static long live_objects;
/* Alive now, by kind: infer requests, tensors (those a request holds as its output included) and
 * compiled models. */
static long live_requests, live_tensors, live_compiled_models;
// Message of the most recent failure, overwritten by each later one and not cleared by a success.
static char last_error[1024];

/* ---- log ---------------------------------------------------------------------------------- */

static void log_line(const char* fmt, ...) {
  // Logging is off unless OPENVINO_FAKE_LOG names a file; the file is opened in append mode for
  // each line, so no handle stays open and what is written survives an abrupt exit.
  const char* path = getenv("OPENVINO_FAKE_LOG");
  if (!path || !*path) return;
  char buf[8192];
  va_list ap;
  va_start(ap, fmt);
  // vsnprintf returns the length the whole text would have had, so a long line gives n beyond the
  // buffer; the clamp keeps one byte for the newline. Example: with 8192 bytes at most 8190
  // characters are kept, and the newline makes n 8191.
  int n = vsnprintf(buf, sizeof buf - 1, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (n > (int)sizeof buf - 2) n = (int)sizeof buf - 2;
  buf[n++] = '\n';
  // O_CLOEXEC keeps the log descriptor out of any process the program starts.
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t w = write(fd, buf, (size_t)n);
  (void)w;
  close(fd);
}

// Runs when the library is unloaded or the process exits, writing the final count so a test can
// check that everything was released.
__attribute__((destructor)) static void report_live(void) { log_line("live %ld", live_objects); }

// Writes dims as "[1,4,30]" for rank 3, or "[]" for rank 0; snprintf returns what it would have
// written, so used can pass cap, and the checks on used stop further writes once the buffer is
// full.
static void shape_text(char* out, size_t cap, int64_t rank, const int64_t* dims) {
  size_t used = 0;
  used += (size_t)snprintf(out + used, cap - used, "[");
  for (int64_t i = 0; i < rank && used < cap; ++i)
    used += (size_t)snprintf(out + used, cap - used, i ? ",%lld" : "%lld", (long long)dims[i]);
  if (used < cap) snprintf(out + used, cap - used, "]");
}

// Records the formatted message for ov_get_last_err_msg and returns the general error status, so a
// caller can fail with a single return failure(...).
static ov_status_e failure(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(last_error, sizeof last_error, fmt, ap);
  va_end(ap);
  return KESTRUNE_OV_GENERAL_ERROR;
}

/* ---- directives --------------------------------------------------------------------------- */

typedef struct {
  // Names from the "inputs" directive; a graph needs at least one, and each must be set on a
  // request before it infers.
  char inputs[MAX_NAMES][64];
  int input_count;
  char output[64];
  int has_output;
  double duration;
  int has_duration;
  long channels;
  long extra_frames;
  long samples_per_frame;
  int zero_output;
  int nan;
  // How many of the compiled graph's first inferences report their output's byte size as SIZE_MAX.
  long oversized_outputs;
  // Entry names that FAIL_IF makes fail; the "fail" directive may appear several times.
  char fail[MAX_NAMES][96];
  int fail_count;
  char fail_property[MAX_NAMES][96];
  int fail_property_count;
  int no_blob;
  int empty_blob;
  // Fixed answers for LOADED_FROM_CACHE and EXECUTION_DEVICES, used in place of the computed ones
  // when their directive was given.
  char loaded_from_cache[128];
  int has_loaded_from_cache;
  char execution_devices[128];
  int has_execution_devices;
  // Selects the element-size table of the older element codes when tensors are created.
  int old_element_codes;
} directives_t;

// All other fields start at zero, so no directive is set and every list is empty; channels and
// samples_per_frame get the values the outputs use when nothing sets them.
static void defaults(directives_t* d) {
  memset(d, 0, sizeof *d);
  d->channels = 4;
  d->samples_per_frame = 64;
}

// Moves the pointer past leading spaces, tabs and carriage returns and writes NULs over trailing
// ones, so the string is edited in place.
static void trim(char** s) {
  while (**s == ' ' || **s == '\t' || **s == '\r') ++*s;
  char* end = *s + strlen(*s);
  while (end > *s && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r')) *--end = 0;
}

/* One directive line; returns 0 when it is not understood. */
static int directive(directives_t* d, char* line) {
  // The first word is the keyword and the rest, trimmed, its argument; a line without a space gets
  // an empty argument, and a blank line is accepted and changes nothing. Example: "fail
  // ov_model_reshape " gives keyword "fail" and argument "ov_model_reshape".
  trim(&line);
  if (!*line) return 1;
  char* rest = strchr(line, ' ');
  if (rest)
    *rest++ = 0;
  else
    rest = line + strlen(line);
  trim(&rest);
  // Names past MAX_NAMES are dropped and each is cut to 63 characters; a second "inputs" line
  // appends to the list rather than replacing it.
  if (!strcmp(line, "inputs")) {
    char* save = NULL;
    for (char* t = strtok_r(rest, " ", &save); t && d->input_count < MAX_NAMES;
         t = strtok_r(NULL, " ", &save))
      snprintf(d->inputs[d->input_count++], 64, "%s", t);
  } else if (!strcmp(line, "output")) {
    snprintf(d->output, sizeof d->output, "%s", rest);
    d->has_output = 1;
  } else if (!strcmp(line, "duration")) {
    // Numbers are read with strtod and strtol without a check, so a missing or non-numeric
    // argument gives 0.
    d->duration = strtod(rest, NULL);
    d->has_duration = 1;
  } else if (!strcmp(line, "channels")) {
    d->channels = strtol(rest, NULL, 10);
  } else if (!strcmp(line, "extra_frames")) {
    d->extra_frames = strtol(rest, NULL, 10);
  } else if (!strcmp(line, "samples_per_frame")) {
    d->samples_per_frame = strtol(rest, NULL, 10);
  } else if (!strcmp(line, "zero_output")) {
    d->zero_output = 1;
  } else if (!strcmp(line, "nan")) {
    d->nan = 1;
  } else if (!strcmp(line, "oversized_output")) {
    d->oversized_outputs = strtol(rest, NULL, 10);
  } else if (!strcmp(line, "fail")) {
    // The list stops growing at MAX_NAMES and later entries are dropped.
    if (d->fail_count < MAX_NAMES) snprintf(d->fail[d->fail_count++], 96, "%s", rest);
  } else if (!strcmp(line, "fail_property")) {
    if (d->fail_property_count < MAX_NAMES)
      snprintf(d->fail_property[d->fail_property_count++], 96, "%s", rest);
  } else if (!strcmp(line, "no_blob")) {
    d->no_blob = 1;
  } else if (!strcmp(line, "empty_blob")) {
    d->empty_blob = 1;
  } else if (!strcmp(line, "loaded_from_cache")) {
    snprintf(d->loaded_from_cache, sizeof d->loaded_from_cache, "%s", rest);
    d->has_loaded_from_cache = 1;
  } else if (!strcmp(line, "execution_devices")) {
    snprintf(d->execution_devices, sizeof d->execution_devices, "%s", rest);
    d->has_execution_devices = 1;
  } else if (!strcmp(line, "old_element_codes")) {
    d->old_element_codes = 1;
  } else {
    // An unknown keyword makes graph reading fail with the whole line in the message.
    return 0;
  }
  return 1;
}

/* The directives of the environment alone (calls that belong to no graph). */
static void env_directives(directives_t* d) {
  // The environment is read afresh on each call, so a test can change OPENVINO_FAKE_DIRECTIVES
  // between calls; the copy is needed because strtok_r and directive write into the text, and
  // directive's result is ignored here, so an unknown keyword is skipped.
  defaults(d);
  const char* env = getenv("OPENVINO_FAKE_DIRECTIVES");
  if (!env) return;
  char* copy = strdup(env);
  char* save = NULL;
  for (char* t = strtok_r(copy, ";", &save); t; t = strtok_r(NULL, ";", &save)) directive(d, t);
  free(copy);
}

// Exact, case-sensitive match against the "fail" list.
static int fails(const directives_t* d, const char* entry) {
  for (int i = 0; i < d->fail_count; ++i)
    if (!strcmp(d->fail[i], entry)) return 1;
  return 0;
}

// Exact match against the "fail_property" list, checked when a property is set on the core or read
// from a compiled model.
static int fails_property(const directives_t* d, const char* key) {
  for (int i = 0; i < d->fail_property_count; ++i)
    if (!strcmp(d->fail_property[i], key)) return 1;
  return 0;
}

// Returns from the calling function with a failure when the directives name this entry point;
// calls that belong to no graph pass the environment's directives, graph calls their graph's.
#define FAIL_IF(d, entry) \
  if (fails((d), entry)) return failure("%s failed as the test asked", entry)

/* ---- objects ------------------------------------------------------------------------------ */

typedef struct {
  // A property is stored per pair of key and device, each string copied and cut to its array size.
  char key[64];
  char value[1024];
  char device[64];
} property_t;

// The core owns copies of its device names and frees them in ov_core_free.
struct ov_core {
  char* devices[MAX_DEVICES];
  size_t device_count;
  property_t props[MAX_PROPS];
  int prop_count;
};

// A shape set by ov_model_reshape, kept as each dimension's max under the input's name.
typedef struct {
  char name[64];
  int64_t rank;
  int64_t dims[MAX_DIMS];
} named_shape_t;

// d is the environment's directives with the graph's own lines applied over them; bytes is a copy
// of the graph text, hashed for the blob cache and written as the blob.
struct ov_model {
  directives_t d;
  char* bytes;
  size_t size;
  named_shape_t shapes[MAX_NAMES];
  int shape_count;
};

// Holds its own copy of the directives, so the model can be freed before it; inferences counts the
// successful inferences of all its requests together.
struct ov_compiled_model {
  directives_t d;
  char device[64];
  int from_cache;
  long inferences;
};

/* Shared like the runtime's: the output a request hands out is the request's own tensor, which
 * lives until both the request and every holder of a handle have let it go. */
struct ov_tensor {
  // holders counts the request plus every caller handle; oversized makes the byte-size query
  // report SIZE_MAX while the data keeps its real size.
  int type;
  int64_t rank;
  int64_t dims[MAX_DIMS];
  size_t count;
  size_t byte_size;
  void* data;
  int holders;
  int oversized;
};

// Input tensors are only pointed to, never held or freed, so they stay the caller's and must live
// until the inference that reads them; output is the request's own tensor, reused or replaced by
// each inference.
struct ov_infer_request {
  struct ov_compiled_model* compiled;
  char names[MAX_NAMES][64];
  const ov_tensor_t* tensors[MAX_NAMES];
  int count;
  ov_tensor_t* output;
};

/* ---- version and core --------------------------------------------------------------------- */

EXPORT ov_status_e ov_get_openvino_version(ov_version_t* version) {
  // Counts one live object that ov_version_free releases; the two strings are literals and are
  // never freed.
  directives_t d;
  env_directives(&d);
  log_line("ov_get_openvino_version");
  FAIL_IF(&d, "ov_get_openvino_version");
  version->buildNumber = FAKE_VERSION "-0-kestrune-fake";
  version->description = "OpenVINO Runtime stand-in";
  ++live_objects;
  return KESTRUNE_OV_OK;
}

// Decrements only when buildNumber is set and then clears both fields, so a second free of the
// same version leaves the count right.
EXPORT void ov_version_free(ov_version_t* version) {
  log_line("ov_version_free");
  if (version && version->buildNumber) --live_objects;
  if (version) version->buildNumber = version->description = NULL;
}

// Names past MAX_DEVICES and empty names are skipped without error.
static void add_device(ov_core_t* core, const char* name, size_t len) {
  if (core->device_count >= MAX_DEVICES || len == 0) return;
  core->devices[core->device_count++] = strndup(name, len);
}

EXPORT ov_status_e ov_core_create_with_config(const char* xml_config_file, ov_core_t** core) {
  directives_t d;
  env_directives(&d);
  log_line("ov_core_create_with_config %s", xml_config_file ? xml_config_file : "");
  FAIL_IF(&d, "ov_core_create_with_config");
  // The "e" mode flag opens the file close-on-exec; at most 65535 bytes are read and anything
  // beyond is ignored.
  FILE* f = xml_config_file ? fopen(xml_config_file, "re") : NULL;
  if (!f) return failure("cannot read plugins file %s: %s", xml_config_file, strerror(errno));
  char text[65536];
  size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  text[n] = 0;
  ov_core_t* c = calloc(1, sizeof *c);
  // Each "<plugin " tag gives one device, the value of its name attribute, but only when that
  // attribute closes before the tag's first '>'. Example: <plugin name="GPU" location="x.so"/>
  // adds GPU.
  for (char* p = strstr(text, "<plugin "); p; p = strstr(p + 1, "<plugin ")) {
    char* end = strchr(p, '>');
    char* name = strstr(p, "name=\"");
    if (!end || !name || name > end) continue;
    name += 6;
    char* close = strchr(name, '"');
    if (close && close < end) add_device(c, name, (size_t)(close - name));
  }
  // A plugins file with no named plugin is refused even when OPENVINO_FAKE_DEVICES would replace
  // the list.
  if (c->device_count == 0) {
    free(c);
    return failure("plugins file %s lists no plugins", xml_config_file);
  }
  // The environment list replaces the file's. Example: "CPU,GPU.0" gives CPU and GPU.0; empty
  // items, as in "CPU,,GPU", are skipped, and an empty value leaves the core with no devices.
  const char* listed = getenv("OPENVINO_FAKE_DEVICES");
  if (listed) {
    for (size_t i = 0; i < c->device_count; ++i) free(c->devices[i]);
    c->device_count = 0;
    for (const char* p = listed; *p;) {
      const char* comma = strchr(p, ',');
      size_t len = comma ? (size_t)(comma - p) : strlen(p);
      add_device(c, p, len);
      p += len + (comma ? 1 : 0);
    }
  }
  ++live_objects;
  *core = c;
  return KESTRUNE_OV_OK;
}

EXPORT void ov_core_free(ov_core_t* core) {
  log_line("ov_core_free");
  if (!core) return;
  for (size_t i = 0; i < core->device_count; ++i) free(core->devices[i]);
  free(core);
  --live_objects;
}

EXPORT ov_status_e ov_core_get_available_devices(const ov_core_t* core,
                                                 ov_available_devices_t* devices) {
  directives_t d;
  env_directives(&d);
  log_line("ov_core_get_available_devices");
  FAIL_IF(&d, "ov_core_get_available_devices");
  // The array has one NULL slot past the last name, and the whole list counts as one live object
  // however many names it holds.
  devices->size = core->device_count;
  devices->devices = calloc(core->device_count + 1, sizeof(char*));
  for (size_t i = 0; i < core->device_count; ++i) devices->devices[i] = strdup(core->devices[i]);
  ++live_objects;
  return KESTRUNE_OV_OK;
}

EXPORT void ov_available_devices_free(ov_available_devices_t* devices) {
  log_line("ov_available_devices_free");
  // A list already freed has devices NULL and is ignored, so a second free does not change the
  // count.
  if (!devices || !devices->devices) return;
  for (size_t i = 0; i < devices->size; ++i) free(devices->devices[i]);
  free(devices->devices);
  devices->devices = NULL;
  devices->size = 0;
  --live_objects;
}

// Exactly one key and value pair is read from the variable arguments; any further pairs are
// ignored.
EXPORT ov_status_e ov_core_set_property(const ov_core_t* core, const char* device_name, ...) {
  va_list ap;
  va_start(ap, device_name);
  const char* key = va_arg(ap, const char*);
  const char* value = va_arg(ap, const char*);
  va_end(ap);
  directives_t d;
  env_directives(&d);
  log_line("ov_core_set_property %s %s %s", device_name, key, value);
  FAIL_IF(&d, "ov_core_set_property");
  // Lets a test refuse a single key, as a runtime that lacks it would.
  if (fails_property(&d, key)) return failure("property %s refused as the test asked", key);
  ov_core_t* c = (ov_core_t*)core;
  property_t* slot = NULL;
  // Setting a key again for the same device replaces its value; a new pair takes the next of
  // MAX_PROPS slots.
  for (int i = 0; i < c->prop_count; ++i)
    if (!strcmp(c->props[i].key, key) && !strcmp(c->props[i].device, device_name))
      slot = &c->props[i];
  if (!slot) {
    if (c->prop_count >= MAX_PROPS) return failure("too many properties");
    slot = &c->props[c->prop_count++];
  }
  snprintf(slot->key, sizeof slot->key, "%s", key);
  snprintf(slot->value, sizeof slot->value, "%s", value);
  snprintf(slot->device, sizeof slot->device, "%s", device_name);
  return KESTRUNE_OV_OK;
}

// The device name must match exactly, so a CACHE_DIR set for "GPU" does not apply to a compile on
// "GPU.0"; NULL when unset.
static const char* core_property(const ov_core_t* core, const char* device, const char* key) {
  for (int i = 0; i < core->prop_count; ++i)
    if (!strcmp(core->props[i].key, key) && !strcmp(core->props[i].device, device))
      return core->props[i].value;
  return NULL;
}

/* ---- model -------------------------------------------------------------------------------- */

EXPORT ov_status_e ov_core_read_model_from_memory_buffer(const ov_core_t* core,
                                                         const char* model_str,
                                                         const size_t str_size,
                                                         const ov_tensor_t* weights,
                                                         ov_model_t** model) {
  (void)core;
  (void)weights;
  // The environment's directives come first and the graph's lines after, so a graph's
  // single-valued settings win while its fail entries add to the environment's; core and weights
  // are not used.
  directives_t d;
  env_directives(&d);
  log_line("ov_core_read_model_from_memory_buffer %zu", str_size);
  FAIL_IF(&d, "ov_core_read_model_from_memory_buffer");
  // The text must start with the magic and, if longer, continue with a newline. Example:
  // "fake-openvino-graph\ninputs latent\noutput wav_tts" is read; "fake-openvino-graphX" is
  // refused.
  static const char magic[] = "fake-openvino-graph";
  if (str_size < sizeof magic - 1 || memcmp(model_str, magic, sizeof magic - 1) != 0 ||
      (str_size > sizeof magic - 1 && model_str[sizeof magic - 1] != '\n'))
    return failure("not a graph this runtime can read");
  char* text = strndup(model_str, str_size);
  char* save = NULL;
  // The first token is the magic line and is skipped; empty lines vanish because strtok_r treats
  // runs of newlines as one.
  strtok_r(text, "\n", &save);
  for (char* line = strtok_r(NULL, "\n", &save); line; line = strtok_r(NULL, "\n", &save)) {
    // directive edits the line in place, so an unedited copy is kept for the error message.
    char* original = strdup(line);
    if (!directive(&d, line)) {
      ov_status_e s = failure("unknown graph directive: %s", original);
      free(original);
      free(text);
      return s;
    }
    free(original);
  }
  free(text);
  // Both are required because inference checks the inputs and computes the named output.
  if (d.input_count == 0 || !d.has_output) return failure("graph declares no inputs or output");
  ov_model_t* m = calloc(1, sizeof *m);
  m->d = d;
  m->bytes = malloc(str_size ? str_size : 1);
  memcpy(m->bytes, model_str, str_size);
  m->size = str_size;
  ++live_objects;
  *model = m;
  return KESTRUNE_OV_OK;
}

EXPORT void ov_model_free(ov_model_t* model) {
  log_line("ov_model_free");
  if (!model) return;
  free(model->bytes);
  free(model);
  --live_objects;
}

// Exact match against the names from the "inputs" directive.
static int declares_input(const directives_t* d, const char* name) {
  for (int i = 0; i < d->input_count; ++i)
    if (!strcmp(d->inputs[i], name)) return 1;
  return 0;
}

EXPORT ov_status_e ov_partial_shape_create_static(const int64_t rank, const int64_t* dims,
                                                  ov_partial_shape_t* partial_shape_obj) {
  directives_t d;
  env_directives(&d);
  FAIL_IF(&d, "ov_partial_shape_create_static");
  // The rank and each dimension get equal min and max, making the shape static; rank 0 still
  // allocates one slot rather than none.
  if (rank < 0 || rank > MAX_DIMS) return failure("rank %lld not supported", (long long)rank);
  partial_shape_obj->rank.min = partial_shape_obj->rank.max = rank;
  partial_shape_obj->dims = calloc((size_t)(rank ? rank : 1), sizeof(ov_dimension_t));
  for (int64_t i = 0; i < rank; ++i)
    partial_shape_obj->dims[i].min = partial_shape_obj->dims[i].max = dims[i];
  ++live_objects;
  return KESTRUNE_OV_OK;
}

EXPORT void ov_partial_shape_free(ov_partial_shape_t* partial_shape) {
  // dims is cleared after freeing, so a second free is ignored and does not lower the count again.
  if (!partial_shape || !partial_shape->dims) return;
  free(partial_shape->dims);
  partial_shape->dims = NULL;
  --live_objects;
}

EXPORT ov_status_e ov_model_reshape(const ov_model_t* model, const char** tensor_names,
                                    const ov_partial_shape_t* partial_shapes, size_t size) {
  ov_model_t* m = (ov_model_t*)model;
  char line[4096];
  // The log line is built and written before any check, so refused calls are recorded too.
  // Example: reshaping latent to 1x4x30 logs "ov_model_reshape latent=[1,4,30]".
  size_t used = (size_t)snprintf(line, sizeof line, "ov_model_reshape");
  for (size_t i = 0; i < size && used < sizeof line; ++i) {
    int64_t dims[MAX_DIMS];
    int64_t rank = partial_shapes[i].rank.max;
    for (int64_t k = 0; k < rank && k < MAX_DIMS; ++k) dims[k] = partial_shapes[i].dims[k].max;
    char shape[256];
    shape_text(shape, sizeof shape, rank, dims);
    used += (size_t)snprintf(line + used, sizeof line - used, " %s=%s", tensor_names[i], shape);
  }
  log_line("%s", line);
  // Every name and rank is checked before anything is stored, so a refused reshape leaves the
  // earlier shapes as they were.
  FAIL_IF(&m->d, "ov_model_reshape");
  if (size > MAX_NAMES) return failure("too many inputs");
  for (size_t i = 0; i < size; ++i) {
    if (!declares_input(&m->d, tensor_names[i]))
      return failure("graph has no input named %s", tensor_names[i]);
    if (partial_shapes[i].rank.max > MAX_DIMS) return failure("rank too large");
  }
  // A reshape replaces all stored shapes, so inputs not named in this call lose theirs.
  m->shape_count = 0;
  for (size_t i = 0; i < size; ++i) {
    named_shape_t* s = &m->shapes[m->shape_count++];
    snprintf(s->name, sizeof s->name, "%s", tensor_names[i]);
    s->rank = partial_shapes[i].rank.max;
    for (int64_t k = 0; k < s->rank; ++k) s->dims[k] = partial_shapes[i].dims[k].max;
  }
  return KESTRUNE_OV_OK;
}

/* ---- compiling and the blob cache --------------------------------------------------------- */

static uint64_t fnv(uint64_t h, const void* data, size_t size) {
  const unsigned char* p = data;
  for (size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// As the runtime does, a kind name ("GPU") also reaches the numbered devices of that kind
// ("GPU.0").
static int device_listed(const ov_core_t* core, const char* device) {
  // Example: with devices CPU and GPU.0, "GPU" and "GPU.0" match while "GP" and "GPU.1" do not.
  const size_t length = strlen(device);
  for (size_t i = 0; i < core->device_count; ++i)
    if (!strncmp(core->devices[i], device, length) &&
        (core->devices[i][length] == 0 || core->devices[i][length] == '.'))
      return 1;
  return 0;
}

EXPORT ov_status_e ov_core_compile_model(const ov_core_t* core, const ov_model_t* model,
                                         const char* device_name, const size_t property_args_size,
                                         ov_compiled_model_t** compiled_model, ...) {
  // The reshaped inputs as text in reshape order, such as " latent=[1,4,30]", used in both the
  // cache key and the log line.
  char shapes[2048];
  size_t used = 0;
  shapes[0] = 0;
  for (int i = 0; i < model->shape_count && used < sizeof shapes; ++i) {
    char shape[256];
    shape_text(shape, sizeof shape, model->shapes[i].rank, model->shapes[i].dims);
    used += (size_t)snprintf(shapes + used, sizeof shapes - used, " %s=%s", model->shapes[i].name,
                             shape);
  }
  // The cache directory is looked up for the exact device name passed here.
  const char* cache_dir = core_property(core, device_name, "CACHE_DIR");
  FAIL_IF(&model->d, "ov_core_compile_model");
  // Properties given to the compile itself are refused; only those set on the core beforehand take
  // effect.
  if (property_args_size != 0) return failure("unexpected compile properties");
  // AUTO is accepted without being listed; any other name must be a listed device or the kind of
  // one.
  if (strcmp(device_name, "AUTO") != 0 && !device_listed(core, device_name))
    return failure("device %s is not registered", device_name);
  int from_cache = 0;
  if (cache_dir && *cache_dir) {
    // The key covers the graph bytes, the device name with its terminating NUL, then the shapes
    // text, so a change in any of them gives another blob file.
    uint64_t h = 1469598103934665603ull;
    h = fnv(h, model->bytes, model->size);
    h = fnv(h, device_name, strlen(device_name) + 1);
    h = fnv(h, shapes, strlen(shapes));
    char path[4096];
    snprintf(path, sizeof path, "%s/%016llx.blob", cache_dir, (unsigned long long)h);
    struct stat st;
    // Only an existing nonempty file is a cache hit; with "empty_blob" the file is created empty
    // and so misses every time, and with "no_blob" nothing is written and every compile misses.
    if (stat(path, &st) == 0 && st.st_size > 0) {
      from_cache = 1;
    } else if (!model->d.no_blob) {
      int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) return failure("cannot write %s: %s", path, strerror(errno));
      if (!model->d.empty_blob) {
        ssize_t w = write(fd, model->bytes, model->size);
        (void)w;
      }
      close(fd);
    }
  }
  // Written only after all checks, so a failed compile leaves no line here. Example:
  // "ov_core_compile_model CPU latent=[1,4,30] cache=NO".
  log_line("ov_core_compile_model %s%s cache=%s", device_name, shapes, from_cache ? "YES" : "NO");
  ov_compiled_model_t* c = calloc(1, sizeof *c);
  c->d = model->d;
  snprintf(c->device, sizeof c->device, "%s", device_name);
  c->from_cache = from_cache;
  ++live_objects;
  ++live_compiled_models;
  *compiled_model = c;
  return KESTRUNE_OV_OK;
}

// Requests read this object even when they are freed, so they must be freed before it.
EXPORT void ov_compiled_model_free(ov_compiled_model_t* compiled_model) {
  log_line("ov_compiled_model_free");
  if (!compiled_model) return;
  free(compiled_model);
  --live_objects;
  --live_compiled_models;
}

EXPORT ov_status_e ov_compiled_model_get_property(const ov_compiled_model_t* compiled_model,
                                                  const char* property_key, char** property_value) {
  log_line("ov_compiled_model_get_property %s", property_key);
  const directives_t* d = &compiled_model->d;
  FAIL_IF(d, "ov_compiled_model_get_property");
  if (fails_property(d, property_key))
    return failure("property %s unreadable as the test asked", property_key);
  // EXECUTION_DEVICES gives the directive's text if set, otherwise CPU for AUTO and the compile
  // device for any other; LOADED_FROM_CACHE gives the directive's text if set, otherwise YES or NO
  // from the compile; other keys fail.
  const char* value;
  if (!strcmp(property_key, "EXECUTION_DEVICES"))
    value = d->has_execution_devices                  ? d->execution_devices
            : !strcmp(compiled_model->device, "AUTO") ? "CPU"
                                                      : compiled_model->device;
  else if (!strcmp(property_key, "LOADED_FROM_CACHE"))
    value = d->has_loaded_from_cache     ? d->loaded_from_cache
            : compiled_model->from_cache ? "YES"
                                         : "NO";
  else
    return failure("unsupported property %s", property_key);
  *property_value = strdup(value);
  // The returned copy counts as live until the caller passes it to ov_free.
  ++live_objects;
  return KESTRUNE_OV_OK;
}

#ifndef FAKE_WITHOUT_OV_FREE
// Left out when FAKE_WITHOUT_OV_FREE is defined, so the library then has no ov_free to find; frees
// a string from ov_compiled_model_get_property and ignores NULL.
EXPORT void ov_free(const char* content) {
  log_line("ov_free");
  if (!content) return;
  free((void*)content);
  --live_objects;
}
#endif

/* ---- tensors ------------------------------------------------------------------------------ */

static ov_status_e ov_shape_create_untimed(const int64_t rank, const int64_t* dims,
                                           ov_shape_t* shape) {
  // Its failure name is the public "ov_shape_create", and ov_tensor_get_shape goes through here
  // too, so a "fail ov_shape_create" directive makes both calls fail.
  directives_t d;
  env_directives(&d);
  FAIL_IF(&d, "ov_shape_create");
  if (rank < 0 || rank > MAX_DIMS) return failure("rank %lld not supported", (long long)rank);
  shape->rank = rank;
  // Rank 0 still allocates one element, since the free below tells a live shape from a freed one
  // by dims.
  shape->dims = calloc((size_t)(rank ? rank : 1), sizeof(int64_t));
  for (int64_t i = 0; i < rank; ++i) shape->dims[i] = dims[i];
  ++live_objects;
  return KESTRUNE_OV_OK;
}

static ov_status_e ov_shape_free_untimed(ov_shape_t* shape) {
  // A NULL or already-freed shape returns success without changing the count.
  if (!shape || !shape->dims) return KESTRUNE_OV_OK;
  free(shape->dims);
  shape->dims = NULL;
  --live_objects;
  return KESTRUNE_OV_OK;
}

/* Element sizes by the codes of 2025.1 and newer; the old numbering on request. */
static size_t element_size(int code, int old_codes) {
  if (old_codes) {
    switch (code) {
      case 4:
        return 2; /* f16 before 2025.1 */
      case 10:
        return 4; /* i32 before 2025.1 */
      default:
        return 0;
    }
  }
  switch (code) {
    case 1:
      return 1;
    case 2:
    case 3:
      return 2;
    case 4:
      return 4;
    case 5:
      return 8;
    case 7:
      return 1;
    case 8:
      return 2;
    case 9:
      return 4;
    case 10:
      return 8;
    default:
      return 0;
  }
}

// count is the product of the dims, 1 for rank 0, and byte_size is count times elem. Example: dims
// {1,4,30} with 4-byte elements give count 120 and 480 bytes; the data is zero-filled and at least
// one byte, and the creator is the first holder.
static ov_tensor_t* new_tensor(int type, size_t elem, int64_t rank, const int64_t* dims) {
  ov_tensor_t* t = calloc(1, sizeof *t);
  t->type = type;
  t->rank = rank;
  t->count = 1;
  for (int64_t i = 0; i < rank; ++i) {
    t->dims[i] = dims[i];
    t->count *= (size_t)dims[i];
  }
  t->byte_size = t->count * elem;
  t->data = calloc(t->byte_size ? t->byte_size : 1, 1);
  t->holders = 1;
  ++live_objects;
  ++live_tensors;
  return t;
}

static ov_status_e ov_tensor_create_untimed(const ov_element_type_e type, const ov_shape_t shape,
                                            ov_tensor_t** tensor) {
  directives_t d;
  env_directives(&d);
  FAIL_IF(&d, "ov_tensor_create");
  // The element table is chosen by the environment's directives alone, since a tensor belongs to
  // no graph.
  size_t elem = element_size((int)type, d.old_element_codes);
  if (elem == 0) return failure("element type %d not supported", (int)type);
  if (shape.rank < 0 || shape.rank > MAX_DIMS) return failure("rank not supported");
  *tensor = new_tensor((int)type, elem, shape.rank, shape.dims);
  return KESTRUNE_OV_OK;
}

static ov_status_e ov_tensor_data_untimed(const ov_tensor_t* tensor, void** data) {
  *data = tensor->data;
  return KESTRUNE_OV_OK;
}

static ov_status_e ov_tensor_get_byte_size_untimed(const ov_tensor_t* tensor, size_t* byte_size) {
  *byte_size = tensor->oversized ? SIZE_MAX : tensor->byte_size;
  return KESTRUNE_OV_OK;
}

// Returns a new shape the caller must free with ov_shape_free.
static ov_status_e ov_tensor_get_shape_untimed(const ov_tensor_t* tensor, ov_shape_t* shape) {
  return ov_shape_create_untimed(tensor->rank, tensor->dims, shape);
}

static void ov_tensor_free_untimed(ov_tensor_t* tensor) {
  // Releases one holder; only the last release frees the data and lowers the counts, and NULL is
  // ignored.
  if (!tensor || --tensor->holders > 0) return;
  free(tensor->data);
  free(tensor);
  --live_objects;
  --live_tensors;
}

/* ---- inference ---------------------------------------------------------------------------- */

static ov_status_e ov_compiled_model_create_infer_request_untimed(
    const ov_compiled_model_t* compiled_model, ov_infer_request_t** infer_request) {
  // Logged with the graph's output name, so a log shows which graph each request belongs to.
  log_line("ov_compiled_model_create_infer_request %s", compiled_model->d.output);
  FAIL_IF(&compiled_model->d, "ov_compiled_model_create_infer_request");
  // The request keeps a pointer to the compiled model, which must outlive it because freeing the
  // request reads the model's output name.
  ov_infer_request_t* r = calloc(1, sizeof *r);
  /* Its requests count the compiled graph's inferences there. */
  r->compiled = (ov_compiled_model_t*)compiled_model;
  ++live_objects;
  ++live_requests;
  *infer_request = r;
  return KESTRUNE_OV_OK;
}

static void ov_infer_request_free_untimed(ov_infer_request_t* infer_request) {
  if (!infer_request) return;
  log_line("ov_infer_request_free %s", infer_request->compiled->d.output);
  // Drops only the request's own hold on its output, so a handle from ov_infer_request_get_tensor
  // stays valid after the request is gone; input tensors are not touched.
  if (infer_request->output) ov_tensor_free_untimed(infer_request->output);
  free(infer_request);
  --live_objects;
  --live_requests;
}

static ov_status_e ov_infer_request_set_tensor_untimed(ov_infer_request_t* infer_request,
                                                       const char* tensor_name,
                                                       const ov_tensor_t* tensor) {
  // The shape is logged before the checks, so refused tensors appear in the log too.
  char shape[256];
  shape_text(shape, sizeof shape, tensor->rank, tensor->dims);
  log_line("ov_infer_request_set_tensor %s=%s", tensor_name, shape);
  const directives_t* d = &infer_request->compiled->d;
  FAIL_IF(d, "ov_infer_request_set_tensor");
  if (!declares_input(d, tensor_name)) return failure("graph has no input named %s", tensor_name);
  // The element code is compared as given: 10 for text_ids and 4 for any other input, which in
  // element_size's current table are 8-byte and 4-byte elements.
  int want = !strcmp(tensor_name, "text_ids") ? 10 : 4;
  if (tensor->type != want)
    return failure("input %s needs element type %d, got %d", tensor_name, want, tensor->type);
  // Setting a name again replaces the earlier pointer rather than adding an entry.
  for (int i = 0; i < infer_request->count; ++i)
    if (!strcmp(infer_request->names[i], tensor_name)) {
      infer_request->tensors[i] = tensor;
      return KESTRUNE_OV_OK;
    }
  if (infer_request->count >= MAX_NAMES) return failure("too many inputs");
  snprintf(infer_request->names[infer_request->count], 64, "%s", tensor_name);
  infer_request->tensors[infer_request->count++] = tensor;
  return KESTRUNE_OV_OK;
}

// The tensor last set under this name, or NULL.
static const ov_tensor_t* input(const ov_infer_request_t* r, const char* name) {
  for (int i = 0; i < r->count; ++i)
    if (!strcmp(r->names[i], name)) return r->tensors[i];
  return NULL;
}

/* The request's output tensor for this inference, zeroed. Like the runtime, a request keeps its
 * output's memory from one inference to the next while the shape stays and nobody else holds
 * it. */
static ov_tensor_t* request_output(ov_infer_request_t* r, int64_t rank, const int64_t* dims) {
  // Reuse needs the same rank and dims and no caller handle; otherwise the request drops its hold,
  // which frees the old tensor only if nobody else has it, and makes a new one. Either way the
  // result is zero-filled 4-byte floats of element type 4.
  ov_tensor_t* t = r->output;
  if (t && t->holders == 1 && t->rank == rank &&
      !memcmp(t->dims, dims, (size_t)rank * sizeof *dims)) {
    memset(t->data, 0, t->byte_size);
    return t;
  }
  ov_tensor_free_untimed(t);
  r->output = new_tensor(4, 4, rank, dims);
  return r->output;
}

static ov_status_e ov_infer_request_infer_untimed(ov_infer_request_t* r) {
  const directives_t* d = &r->compiled->d;
  log_line("ov_infer_request_infer %s", d->output);
  FAIL_IF(d, "ov_infer_request_infer");
  // Every declared input must be set; undeclared names were already refused by set_tensor.
  for (int i = 0; i < d->input_count; ++i)
    if (!input(r, d->inputs[i])) return failure("input %s was not set", d->inputs[i]);
  const char* out = d->output;
  // One float: the directive's value, or else 0.02 times the sum of text_mask. Example: a mask of
  // 12 ones gives 0.24, and no mask gives 0.
  if (!strcmp(out, "duration")) {
    int64_t dims[1] = {1};
    ov_tensor_t* t = request_output(r, 1, dims);
    float value = (float)d->duration;
    if (!d->has_duration) {
      const ov_tensor_t* mask = input(r, "text_mask");
      double tokens = 0;
      if (mask)
        for (size_t i = 0; i < mask->count; ++i) tokens += ((const float*)mask->data)[i];
      value = (float)(0.02 * tokens);
    }
    /* An explicit duration is a constant, so it holds with zero_output as well. */
    if (!d->zero_output || d->has_duration) ((float*)t->data)[0] = value;
  } else if (!strcmp(out, "text_emb")) {
    // tokens is text_ids' second dimension, or 1 when text_ids is missing or below rank 2.
    // Example: ids [1,12] with 4 channels give [1,4,12] holding 0.01 times index mod 7, so index 9
    // holds 0.02; zero_output leaves zeros.
    const ov_tensor_t* ids = input(r, "text_ids");
    int64_t tokens = ids && ids->rank >= 2 ? ids->dims[1] : 1;
    int64_t dims[3] = {1, d->channels, tokens};
    ov_tensor_t* t = request_output(r, 3, dims);
    if (!d->zero_output)
      for (size_t i = 0; i < t->count; ++i) ((float*)t->data)[i] = 0.01f * (float)(i % 7);
  } else if (!strcmp(out, "denoised_latent")) {
    // The output has extra_frames more frames than the input; each batch and channel's first
    // frames hold half the input values and the extra frames stay zero. Example: [1,4,30] with
    // extra_frames 2 gives [1,4,32], where index c*32+f takes 0.5 times input c*30+f.
    const ov_tensor_t* noisy = input(r, "noisy_latent");
    if (!noisy || noisy->rank != 3) return failure("noisy_latent must have three dimensions");
    int64_t dims[3] = {noisy->dims[0], noisy->dims[1], noisy->dims[2] + d->extra_frames};
    ov_tensor_t* t = request_output(r, 3, dims);
    if (!d->zero_output) {
      const float* in = noisy->data;
      float* o = t->data;
      for (int64_t b = 0; b < dims[0]; ++b)
        for (int64_t c = 0; c < dims[1]; ++c)
          for (int64_t f = 0; f < noisy->dims[2]; ++f)
            o[(b * dims[1] + c) * dims[2] + f] = 0.5f * in[(b * dims[1] + c) * noisy->dims[2] + f];
    }
  } else if (!strcmp(out, "wav_tts")) {
    // Each latent frame becomes samples_per_frame samples: [1,4,30] with the default 64 gives
    // [1,1920]. Sample i mixes a fixed sine with tanh of flat latent value i / samples_per_frame,
    // which for one batch is the first channel's frame.
    const ov_tensor_t* latent = input(r, "latent");
    if (!latent || latent->rank != 3) return failure("latent must have three dimensions");
    int64_t frames = latent->dims[2];
    int64_t dims[2] = {1, frames * d->samples_per_frame};
    ov_tensor_t* t = request_output(r, 2, dims);
    if (!d->zero_output) {
      const float* in = latent->data;
      float* o = t->data;
      for (int64_t i = 0; i < dims[1]; ++i) {
        float follow = tanhf(in[i / d->samples_per_frame]);
        o[i] = 0.25f * sinf(0.07f * (float)i) + 0.25f * follow;
      }
    }
    // The nan directive puts NaN in the first sample even with zero_output.
    if (d->nan && t->count) ((float*)t->data)[0] = NAN;
  } else {
    // Other output names fail here, after the inputs were checked.
    return failure("the stand-in cannot compute output %s", out);
  }
  // The counter is shared by all requests of the compiled graph and rises with each successful
  // inference. Example: with oversized_output 2, the first two inferences report SIZE_MAX and the
  // third its real size; the flag is set again at each inference.
  r->output->oversized = r->compiled->inferences++ < d->oversized_outputs;
  return KESTRUNE_OV_OK;
}

static ov_status_e ov_infer_request_get_tensor_untimed(const ov_infer_request_t* infer_request,
                                                       const char* tensor_name,
                                                       ov_tensor_t** tensor) {
  log_line("ov_infer_request_get_tensor %s", tensor_name);
  const directives_t* d = &infer_request->compiled->d;
  FAIL_IF(d, "ov_infer_request_get_tensor");
  // Only the declared output name is served, and only once an inference has produced it.
  if (strcmp(tensor_name, d->output) != 0 || !infer_request->output)
    return failure("graph has no output named %s", tensor_name);
  /* The caller gets a handle of its own on the request's output and releases it with
   * ov_tensor_free. */
  ++infer_request->output->holders;
  *tensor = infer_request->output;
  return KESTRUNE_OV_OK;
}

// The text stays until the next failure, so it still describes the last failed call after later
// successes.
EXPORT const char* ov_get_last_err_msg(void) { return last_error; }

/* ---- own time ----------------------------------------------------------------------------- */

/* The time spent inside the per-inference entry points, so that a benchmark can tell the
 * stand-in's share of a run from its caller's. */
static double own_seconds;

/* The calling thread's processor time: a loaded machine's waits for a processor are nobody's. */
static double now_seconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

// own_seconds is never reset; a span of a run is the difference between two readings.
EXPORT double fake_openvino_own_seconds(void) { return own_seconds; }

// Only these three kinds are counted separately; every other object appears only in live_objects.
EXPORT long fake_openvino_live(const char* kind) {
  if (!strcmp(kind, "requests")) return live_requests;
  if (!strcmp(kind, "tensors")) return live_tensors;
  if (!strcmp(kind, "compiled_models")) return live_compiled_models;
  return -1;
}

// Returns from the enclosing entry point with the call's status after adding its elapsed time;
// TIMED_VOID adds the time of a call without a result and does not return.
#define TIMED(call)                          \
  do {                                       \
    double started_ = now_seconds();         \
    ov_status_e status_ = call;              \
    own_seconds += now_seconds() - started_; \
    return status_;                          \
  } while (0)
#define TIMED_VOID(call)                     \
  do {                                       \
    double started_ = now_seconds();         \
    call;                                    \
    own_seconds += now_seconds() - started_; \
  } while (0)

// Only the shape, tensor, request and inference entry points are timed; core, model and compile
// calls are not counted in own_seconds.
EXPORT ov_status_e ov_shape_create(const int64_t rank, const int64_t* dims, ov_shape_t* shape) {
  TIMED(ov_shape_create_untimed(rank, dims, shape));
}
EXPORT ov_status_e ov_shape_free(ov_shape_t* shape) { TIMED(ov_shape_free_untimed(shape)); }
EXPORT ov_status_e ov_tensor_create(const ov_element_type_e type, const ov_shape_t shape,
                                    ov_tensor_t** tensor) {
  TIMED(ov_tensor_create_untimed(type, shape, tensor));
}
EXPORT ov_status_e ov_tensor_data(const ov_tensor_t* tensor, void** data) {
  TIMED(ov_tensor_data_untimed(tensor, data));
}
EXPORT ov_status_e ov_tensor_get_byte_size(const ov_tensor_t* tensor, size_t* byte_size) {
  TIMED(ov_tensor_get_byte_size_untimed(tensor, byte_size));
}
EXPORT ov_status_e ov_tensor_get_shape(const ov_tensor_t* tensor, ov_shape_t* shape) {
  TIMED(ov_tensor_get_shape_untimed(tensor, shape));
}
// Also releases handles from ov_infer_request_get_tensor, each dropping one holder of the
// request's shared output.
EXPORT void ov_tensor_free(ov_tensor_t* tensor) { TIMED_VOID(ov_tensor_free_untimed(tensor)); }
EXPORT ov_status_e ov_compiled_model_create_infer_request(const ov_compiled_model_t* compiled_model,
                                                          ov_infer_request_t** infer_request) {
  TIMED(ov_compiled_model_create_infer_request_untimed(compiled_model, infer_request));
}
EXPORT void ov_infer_request_free(ov_infer_request_t* infer_request) {
  TIMED_VOID(ov_infer_request_free_untimed(infer_request));
}
EXPORT ov_status_e ov_infer_request_set_tensor(ov_infer_request_t* infer_request,
                                               const char* tensor_name, const ov_tensor_t* tensor) {
  TIMED(ov_infer_request_set_tensor_untimed(infer_request, tensor_name, tensor));
}
// Inference time adds to own_seconds along with the setting and reading of tensors around it.
EXPORT ov_status_e ov_infer_request_infer(ov_infer_request_t* r) {
  TIMED(ov_infer_request_infer_untimed(r));
}
EXPORT ov_status_e ov_infer_request_get_tensor(const ov_infer_request_t* infer_request,
                                               const char* tensor_name, ov_tensor_t** tensor) {
  TIMED(ov_infer_request_get_tensor_untimed(infer_request, tensor_name, tensor));
}
