# The Windows build links the static libraries of scripts/windows-deps (see
# toolchain.cmake): each imported target gets the definitions its headers
# need for static linking and the system libraries its archive calls into.
# The pkg-config targets (cpp-httplib, libzip, RE2, libfyaml) have theirs in
# the .pc files that script writes.
enable_language(RC)
# One self-contained executable: the C and C++ runtimes and winpthread are
# linked in, so only system DLLs remain (also when a preset sets its own
# linker flags, which replace the toolchain file's).
add_link_options(-static)
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 user32 advapi32)
set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_LINK_LIBRARIES OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB
                                                                           bcrypt ws2_32 crypt32 advapi32)
set_property(TARGET PostgreSQL::PostgreSQL APPEND PROPERTY INTERFACE_LINK_LIBRARIES OpenSSL::SSL OpenSSL::Crypto
                                                                                   secur32 shell32 ws2_32)

# Every executable of the Windows build (the tests too, so that they run as
# tandaru.exe does) carries the manifest: UTF-8 as the process code page (so
# argv and the narrow Windows API calls are UTF-8), Windows 10/11, run as
# invoked, long paths.
configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/manifest.rc.in ${PROJECT_BINARY_DIR}/manifest.rc @ONLY)
set_source_files_properties(${PROJECT_BINARY_DIR}/manifest.rc PROPERTIES OBJECT_DEPENDS
                            ${PROJECT_SOURCE_DIR}/cmake/windows/tandaru.exe.manifest)
add_library(tandaru_windows_manifest OBJECT ${PROJECT_BINARY_DIR}/manifest.rc)
link_libraries(tandaru_windows_manifest)

# tandaru.exe's version information.
function(tandaru_windows_resources target)
  set(TANDARU_RC_VERSION_TEXT "${TANDARU_VERSION}")
  if(TANDARU_RC_VERSION_TEXT STREQUAL "")
    set(TANDARU_RC_VERSION_TEXT "${PROJECT_VERSION}")
  endif()
  set(numbers 0 0 0 0)
  if(TANDARU_RC_VERSION_TEXT MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)")
    set(numbers ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3} 0)
  endif()
  list(JOIN numbers "," TANDARU_RC_VERSION)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/tandaru.rc.in ${PROJECT_BINARY_DIR}/tandaru.rc @ONLY)
  target_sources(${target} PRIVATE ${PROJECT_BINARY_DIR}/tandaru.rc)
endfunction()

# windows_link_check runs every library once under Wine (the test
# windows.link_check): a failure there points at scripts/windows-deps rather
# than at the tool.
function(tandaru_windows_link_check)
  add_executable(windows_link_check ${PROJECT_SOURCE_DIR}/cmake/windows/link_check.cpp)
  target_link_libraries(windows_link_check PRIVATE ${TANDARU_DEPS} Threads::Threads)
  if(tandaru_with_tests)
    add_test(NAME windows.link_check COMMAND windows_link_check)
    set_tests_properties(windows.link_check PROPERTIES LABELS windows TIMEOUT 120)
  endif()
endfunction()
