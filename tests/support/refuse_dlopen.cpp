// Test shim, preloaded into a program: dlopen of any library whose name contains the text of
// PRICELOOM_TEST_REFUSE_DLOPEN fails as if that library were not installed; every other
// dlopen goes to the real one.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

extern "C" void* dlopen(const char* file, int mode) {
  using Open = void* (*)(const char*, int);
  static const Open real = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "dlopen"));
  const char* refused = std::getenv("PRICELOOM_TEST_REFUSE_DLOPEN");
  if (file && refused && *refused && std::strstr(file, refused)) return nullptr;
  return real ? real(file, mode) : nullptr;
}
