// The Windows console: input modes for the raw-key menus and the no-echo
// read, the output's virtual-terminal bit, and UTF-8 text through the
// console's wide functions.
#include <fcntl.h>
#include <io.h>

#include <iostream>
#include <mutex>
#include <streambuf>

#include "base/term.hpp"
#include "base/win32.hpp"

namespace tandaru::term {

namespace {

HANDLE std_handle(StdStream stream) {
  switch (stream) {
    case StdStream::kIn:
      return ::GetStdHandle(STD_INPUT_HANDLE);
    case StdStream::kOut:
      return ::GetStdHandle(STD_OUTPUT_HANDLE);
    case StdStream::kErr:
      return ::GetStdHandle(STD_ERROR_HANDLE);
  }
  return INVALID_HANDLE_VALUE;
}

bool is_console(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) != 0;
}

// The length of the longest prefix of `text` that ends at a whole UTF-8
// sequence, so a character split between two writes is written whole.
size_t complete_prefix(std::string_view text) {
  size_t n = text.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    auto c = static_cast<unsigned char>(text[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: look further back
    size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? n - back : n;
  }
  return n;
}

// Standard output or error on a console: UTF-8 written as UTF-16 through
// WriteConsoleW.
class ConsoleOutBuf final : public std::streambuf {
 public:
  explicit ConsoleOutBuf(HANDLE h) : m_h(h) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    m_pending.append(s, static_cast<size_t>(n));
    flush_complete();
    return n;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
  }
  int sync() override {
    flush_complete();
    return 0;
  }

 private:
  void flush_complete() {
    size_t n = complete_prefix(m_pending);
    if (n == 0) return;
    std::wstring wide = win32::widen(std::string_view(m_pending).substr(0, n));
    m_pending.erase(0, n);
    const wchar_t* p = wide.data();
    size_t left = wide.size();
    while (left > 0) {
      DWORD written = 0;
      if (!::WriteConsoleW(m_h, p, static_cast<DWORD>(left), &written, nullptr) || written == 0) return;
      p += written;
      left -= written;
    }
  }

  HANDLE m_h;
  std::string m_pending;
};

// Standard input on a console: lines read as UTF-16 through ReadConsoleW and
// handed on as UTF-8.
class ConsoleInBuf final : public std::streambuf {
 public:
  explicit ConsoleInBuf(HANDLE h) : m_h(h) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    wchar_t buf[1024];
    DWORD got = 0;
    if (!::ReadConsoleW(m_h, buf, 1024, &got, nullptr) || got == 0) return traits_type::eof();
    std::wstring wide = m_high + std::wstring(buf, got);
    m_high.clear();
    // Ctrl+Z at the start of a line ends the input, as it does for the C runtime.
    if (wide[0] == 0x1A) return traits_type::eof();
    // A character read in two halves is converted once whole.
    if (wide.back() >= 0xD800 && wide.back() <= 0xDBFF) {
      m_high = wide.back();
      wide.pop_back();
    }
    std::erase(wide, L'\r');
    m_buf = win32::narrow(wide);
    if (m_buf.empty()) return underflow();
    setg(m_buf.data(), m_buf.data(), m_buf.data() + m_buf.size());
    return traits_type::to_int_type(*gptr());
  }

 private:
  HANDLE m_h;
  std::string m_buf;
  std::wstring m_high;
};

class WindowsConsole final : public Console {
 public:
  explicit WindowsConsole(HANDLE h) : m_h(h) {}
  ~WindowsConsole() override { restore(); }

  bool enter_raw() override {
    DWORD old = 0;
    if (!::GetConsoleMode(m_h, &old)) return false;
    DWORD raw = old & ~static_cast<DWORD>(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT);
    raw |= ENABLE_VIRTUAL_TERMINAL_INPUT;
    return change_mode(old, raw);
  }

  void restore() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_changed) ::SetConsoleMode(m_h, m_saved);
    m_changed = false;
  }

  void restore_on_exit() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closing = true;
    if (m_changed) ::SetConsoleMode(m_h, m_saved);
    m_changed = false;
  }

  Result<std::string> read_keys() override {
    wchar_t buf[8];
    DWORD got = 0;
    if (!::ReadConsoleW(m_h, buf, 8, &got, nullptr)) {
      return Error("read: " + win32::error_text(::GetLastError()));
    }
    if (got == 0) return Error(kEndOfInput);
    return win32::narrow(std::wstring_view(buf, got));
  }

  Result<std::string> read_secret_line() override {
    // Echo off, line editing and Ctrl+C as usual.
    DWORD old = 0;
    if (::GetConsoleMode(m_h, &old)) {
      DWORD noecho = (old & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT;
      (void)change_mode(old, noecho);
    }
    std::wstring line;
    Status status;
    for (;;) {
      wchar_t buf[256];
      DWORD got = 0;
      if (!::ReadConsoleW(m_h, buf, 256, &got, nullptr)) {
        status = Error("read: " + win32::error_text(::GetLastError()));
        break;
      }
      if (got == 0 || (line.empty() && buf[0] == 0x1A)) {
        if (line.empty()) status = Error(kEndOfInput);
        break;
      }
      std::wstring_view chunk(buf, got);
      size_t nl = chunk.find(L'\n');
      line.append(chunk.substr(0, nl));
      if (nl != std::wstring_view::npos) break;
    }
    restore();
    if (!status) return status.error();
    std::erase(line, L'\r');
    return win32::narrow(line);
  }

 private:
  bool change_mode(DWORD old, DWORD mode) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closing) return false;
    m_saved = old;
    m_changed = true;
    if (::SetConsoleMode(m_h, mode)) return true;
    ::SetConsoleMode(m_h, m_saved);
    m_changed = false;
    return false;
  }

  HANDLE m_h;
  std::mutex m_mutex;
  DWORD m_saved = 0;
  bool m_changed = false;
  bool m_closing = false;
};

}  // namespace

std::unique_ptr<Console> make_tty_console(int fd) {
  auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  return std::make_unique<WindowsConsole>(h);
}

bool is_terminal(StdStream stream) { return is_console(std_handle(stream)); }

void prepare_console() {
  // Output bytes go out as written: the C runtime's text mode would turn
  // each line feed into a carriage return and a line feed.
  ::_setmode(1, _O_BINARY);
  ::_setmode(2, _O_BINARY);
  for (StdStream s : {StdStream::kOut, StdStream::kErr}) {
    HANDLE h = std_handle(s);
    DWORD mode = 0;
    if (::GetConsoleMode(h, &mode)) ::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
  // The buffers live as long as the process: the streams use them up to the end.
  static ConsoleOutBuf* out = nullptr;
  static ConsoleOutBuf* err = nullptr;
  static ConsoleInBuf* in = nullptr;
  if (out == nullptr && is_terminal(StdStream::kOut)) {
    out = new ConsoleOutBuf(std_handle(StdStream::kOut));
    std::cout.rdbuf(out);
  }
  if (err == nullptr && is_terminal(StdStream::kErr)) {
    err = new ConsoleOutBuf(std_handle(StdStream::kErr));
    std::cerr.rdbuf(err);
  }
  if (in == nullptr && is_terminal(StdStream::kIn)) {
    in = new ConsoleInBuf(std_handle(StdStream::kIn));
    std::cin.rdbuf(in);
  }
}

}  // namespace tandaru::term
