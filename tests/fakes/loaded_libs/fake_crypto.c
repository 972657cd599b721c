// Test stand-in for libcrypto, opened in its place through the loader's substitution seam: a
// library that cannot set up SHA-256. Only the entry points the program looks up are here.
//   FAKE_CRYPTO_FAIL  the call that fails: EVP_MD_CTX_new (returns no context) or, by default,
//                     EVP_DigestInit_ex (returns 0)
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

static int context;
static int digest;

static int fails(const char* call) {
  const char* which = getenv("FAKE_CRYPTO_FAIL");
  if (which == NULL || *which == '\0') which = "EVP_DigestInit_ex";
  return strcmp(which, call) == 0;
}

void* EVP_MD_CTX_new(void) { return fails("EVP_MD_CTX_new") ? NULL : &context; }

void EVP_MD_CTX_free(void* ctx) { (void)ctx; }

const void* EVP_sha256(void) { return &digest; }

int EVP_DigestInit_ex(void* ctx, const void* type, void* engine) {
  (void)ctx;
  (void)type;
  (void)engine;
  return fails("EVP_DigestInit_ex") ? 0 : 1;
}

int EVP_DigestUpdate(void* ctx, const void* data, size_t size) {
  (void)ctx;
  (void)data;
  (void)size;
  return 0;
}

int EVP_DigestFinal_ex(void* ctx, unsigned char* out, unsigned int* size) {
  (void)ctx;
  (void)out;
  *size = 0;
  return 0;
}
