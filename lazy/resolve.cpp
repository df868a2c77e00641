// Fills a trampoline slot with the real function on first call, loading the
// library that has it. Used only by the executable (see gen_lazy_stubs.sh);
// tests link the libraries directly.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern "C" void tandaru_lazy_resolve(void** slot, const char* name, const char* soname) {
  void* lib = dlopen(soname, RTLD_NOW | RTLD_GLOBAL);
  void* fn = lib != nullptr ? dlsym(lib, name) : nullptr;
  if (fn == nullptr) {
    const char* why = dlerror();
    const char* parts[] = {
        "tandaru: cannot load ", name, " from ", soname, ": ", why != nullptr ? why : "not found", "\n"};
    for (const char* p : parts) {
      ssize_t ignored = write(STDERR_FILENO, p, std::strlen(p));
      (void)ignored;
    }
    std::_Exit(127);
  }
  __atomic_store_n(slot, fn, __ATOMIC_RELEASE);
}
