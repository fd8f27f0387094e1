// A library to preload into a program under test: its pthread_create fails
// with EAGAIN on the N-th call, N taken from the environment variable
// FAIL_PTHREAD_CREATE_AT (counted from 1), as when the system runs out of
// threads; every other call goes to the real pthread_create. Without the
// variable no call fails.

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

using PthreadCreate = int (*)(pthread_t*, const pthread_attr_t*,
                              void* (*)(void*), void*);

long failingCall() {
  // Read before any thread of ours exists: the first call comes from the
  // main thread, and nothing in the program changes its environment.
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  const char* value = std::getenv("FAIL_PTHREAD_CREATE_AT");
  return value == nullptr ? 0 : std::strtol(value, nullptr, 10);
}

PthreadCreate realPthreadCreate() {
  void* const symbol = ::dlsym(RTLD_NEXT, "pthread_create");
  // dlsym hands out every symbol as void*; this one is a function.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  return reinterpret_cast<PthreadCreate>(symbol);
}

}  // namespace

// Declared as glibc declares it, noexcept included, so that this definition
// replaces the one in <pthread.h> instead of clashing with it; glibc's
// parameter names are reserved ones, hence the different names.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int pthread_create(pthread_t* __restrict thread,
                              const pthread_attr_t* __restrict attributes,
                              void* (*start)(void*),
                              void* __restrict argument) noexcept {
  static const long failAt = failingCall();
  static std::atomic<long> calls{0};
  if (++calls == failAt) {
    return EAGAIN;
  }
  static const PthreadCreate real = realPthreadCreate();
  if (real == nullptr) {
    return ENOSYS;
  }
  return real(thread, attributes, start, argument);
}
