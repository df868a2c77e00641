# Cross build for Windows x86-64 with Debian's MinGW-w64 toolchain (the POSIX
# thread model, for std::thread). The libraries come from scripts/windows-deps:
# the folder it prints is TANDARU_WINDOWS_DEPS (cache variable or environment
# variable); when neither is set, the script runs here (it answers at once
# when its cache is built). Tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(TANDARU_WINDOWS_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TANDARU_WINDOWS_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TANDARU_WINDOWS_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TANDARU_WINDOWS_TRIPLET}-windres)

if(NOT TANDARU_WINDOWS_DEPS AND DEFINED ENV{TANDARU_WINDOWS_DEPS})
  set(TANDARU_WINDOWS_DEPS "$ENV{TANDARU_WINDOWS_DEPS}")
endif()
if(NOT TANDARU_WINDOWS_DEPS)
  execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../../scripts/windows-deps
                  OUTPUT_VARIABLE deps_out RESULT_VARIABLE deps_status OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT deps_status EQUAL 0)
    message(FATAL_ERROR "scripts/windows-deps failed (${deps_status})")
  endif()
  string(REGEX REPLACE "^.*\n" "" deps_out "${deps_out}")
  set(TANDARU_WINDOWS_DEPS "${deps_out}")
endif()
if(NOT EXISTS "${TANDARU_WINDOWS_DEPS}/.complete")
  message(FATAL_ERROR "TANDARU_WINDOWS_DEPS (${TANDARU_WINDOWS_DEPS}) is not a folder scripts/windows-deps built")
endif()
set(TANDARU_WINDOWS_DEPS "${TANDARU_WINDOWS_DEPS}" CACHE PATH "Windows libraries (scripts/windows-deps)")
# try_compile projects read this file again without the cache.
set(ENV{TANDARU_WINDOWS_DEPS} "${TANDARU_WINDOWS_DEPS}")

set(CMAKE_FIND_ROOT_PATH ${TANDARU_WINDOWS_DEPS} /usr/${TANDARU_WINDOWS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${TANDARU_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})
set(OPENSSL_USE_STATIC_LIBS TRUE)

# One self-contained executable: the C and C++ runtimes and winpthread are
# linked in, so only system DLLs remain.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Windows programs built here run under Wine: ctest, gtest_discover_tests and
# the build's own helpers go through it.
find_program(TANDARU_WINE NAMES wine wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(TANDARU_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TANDARU_WINE})
endif()
