#pragma once
// What the Windows side of the platform layer shares: conversion between the
// program's UTF-8 and the wide (UTF-16) texts of Windows' functions, errors
// from GetLastError codes, and an owned handle. Included by *_windows.cpp
// files only.
#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/utf16.hpp"

namespace tandaru::win32 {

inline std::wstring widen(std::string_view text) {
  std::u16string wide = utf8_to_utf16(text);
  return {wide.begin(), wide.end()};
}

inline std::string narrow(std::wstring_view text) { return utf16_to_utf8(std::u16string(text.begin(), text.end())); }

// The system's text for a GetLastError code, without the trailing line break.
std::string error_text(DWORD code);

// "<op> <path>: <the system's text for code>", like errno_error.
Error error(std::string_view op, std::string_view path, DWORD code);

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : m_h(h) {}
  Handle(Handle&& other) noexcept : m_h(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return m_h; }
  bool valid() const { return m_h != nullptr && m_h != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = m_h;
    m_h = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (valid()) ::CloseHandle(m_h);
    m_h = h;
  }

 private:
  HANDLE m_h = nullptr;
};

}  // namespace tandaru::win32
