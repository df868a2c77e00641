// Fills the trampoline slots of one library with its real functions on the
// first call of any of them, loading the library. Used only by the executable
// (see gen_lazy_stubs.sh); tests link the libraries directly. A library that
// cannot be loaded, or lacks one of the functions, ends the process with
// status 127 and one line naming the Debian package that has it.
#include <dlfcn.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

// The layout the generated tables have.
struct LazySlot {
  void** slot;
  const char* name;
};
struct LazyLibrary {
  const char* soname;
  const char* package;
  size_t count;
  const LazySlot* slots;
};

[[noreturn]] void cannot_load(const LazyLibrary& lib, const char* name) {
  const char* why = dlerror();
  const bool known = lib.package != nullptr && *lib.package != '\0';
  const char* parts[] = {"tandaru: cannot load ",
                         name,
                         " from ",
                         lib.soname,
                         ": ",
                         why != nullptr ? why : "not found",
                         known ? " (install the Debian package " : "",
                         known ? lib.package : "",
                         known ? ")" : "",
                         "\n"};
  for (const char* p : parts) {
    ssize_t ignored = write(STDERR_FILENO, p, std::strlen(p));
    (void)ignored;
  }
  std::_Exit(127);
}

}  // namespace

// Two threads that call into the same library at once both get here and
// store the same addresses.
extern "C" void tandaru_lazy_resolve(const LazyLibrary* lib) {
  void* handle = dlopen(lib->soname, RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) cannot_load(*lib, lib->count > 0 ? lib->slots[0].name : "a function");
  for (size_t i = 0; i < lib->count; ++i) {
    void* fn = dlsym(handle, lib->slots[i].name);
    if (fn == nullptr) cannot_load(*lib, lib->slots[i].name);
    __atomic_store_n(lib->slots[i].slot, fn, __ATOMIC_RELEASE);
  }
}
