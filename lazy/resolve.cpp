// Fills a trampoline slot with the real function on first call, loading the
// library that has it. Used only by the executable (see gen_lazy_stubs.sh);
// tests link the libraries directly. A library that cannot be loaded ends the
// process with status 127 and one line naming the Debian package that has it.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern "C" void tandaru_lazy_resolve(void** slot, const char* name, const char* soname, const char* package) {
  void* lib = dlopen(soname, RTLD_NOW | RTLD_GLOBAL);
  void* fn = lib != nullptr ? dlsym(lib, name) : nullptr;
  if (fn == nullptr) {
    const char* why = dlerror();
    const bool known = package != nullptr && *package != '\0';
    const char* parts[] = {"tandaru: cannot load ",
                           name,
                           " from ",
                           soname,
                           ": ",
                           why != nullptr ? why : "not found",
                           known ? " (install the Debian package " : "",
                           known ? package : "",
                           known ? ")" : "",
                           "\n"};
    for (const char* p : parts) {
      ssize_t ignored = write(STDERR_FILENO, p, std::strlen(p));
      (void)ignored;
    }
    std::_Exit(127);
  }
  __atomic_store_n(slot, fn, __ATOMIC_RELEASE);
}
