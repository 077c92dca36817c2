/*
 * Binds libarchive at run time. The first Load opens the shared library and resolves every
 * function listed in TAVIK_LIBARCHIVE_FUNCTIONS into one process-wide Functions table, then caches
 * the outcome, success or failure. Loaded hands that table to code that has already seen Load
 * succeed.
 */
#include "utils/libarchive.h"

#include <dlfcn.h>

#include <cstdlib>

namespace tavik::utils::libarchive {

namespace {

#if defined(__APPLE__)
constexpr char kLibraryName[] = "libarchive.13.dylib";
#else
constexpr char kLibraryName[] = "libarchive.so.13";
#endif

// Filled only by Open. A failed dlsym leaves it partly filled, but then it is never handed out.
Functions functions;

base::Result<const Functions*> Open() {
  // The handle is kept for the life of the process.
  void* handle = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return base::Fail(base::Errorf("dlopen {}: {}", kLibraryName, ::dlerror()));
  }
#define TAVIK_LIBARCHIVE_BIND(name)                                                    \
  if (void* symbol = ::dlsym(handle, #name); symbol != nullptr) {                      \
    functions.name = reinterpret_cast<decltype(functions.name)>(symbol);               \
  } else {                                                                             \
    return base::Fail(base::Errorf("dlsym {}: not found in {}", #name, kLibraryName)); \
  }
  // Stops at the first symbol that cannot be resolved.
  TAVIK_LIBARCHIVE_FUNCTIONS(TAVIK_LIBARCHIVE_BIND)
#undef TAVIK_LIBARCHIVE_BIND
  return &functions;
}

}  // namespace

base::Result<const Functions*> Load() {
  // The function-local static runs Open exactly once, even with concurrent callers; a failure is
  // kept and never retried.
  static const base::Result<const Functions*> loaded = Open();
  return loaded;
}

const Functions& Loaded() {
  auto loaded = Load();
  if (!loaded) std::abort();  // a caller skipped Load(): a programming error
  return **loaded;
}

}  // namespace tavik::utils::libarchive
