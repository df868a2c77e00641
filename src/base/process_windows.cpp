// Child processes on Windows: CreateProcessW with one command line quoted so
// that the child splits it back into exactly the arguments given, the
// program found on PATH with PATHEXT, and only the handles meant for the
// child inherited by it.
#include <fmt/format.h>

#include <thread>

#include "base/process.hpp"
#include "base/win32.hpp"
#include "base/windows_command.hpp"

namespace tandaru {

namespace {

using win32::Handle;
using win32::narrow;
using win32::widen;

bool is_file(const std::string& path) {
  DWORD attrs = ::GetFileAttributesW(widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string full_path(const std::string& path) {
  std::wstring wide = widen(path);
  DWORD n = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring out(n, L'\0');
  n = ::GetFullPathNameW(wide.c_str(), n, out.data(), nullptr);
  if (n == 0 || n >= out.size()) return path;
  out.resize(n);
  return narrow(out);
}

Error not_found(const Command& cmd) {
  return Error("exec: \"" + cmd.program + "\": executable file not found in %PATH%");
}

// The environment of the child: `base` with the command's changes, as the
// block CreateProcessW takes (NAME=VALUE strings, each ended by a NUL, one
// more NUL at the end), in the order of the names without regard to case.
std::wstring environment_block(const Env& base, const Command& cmd) {
  Env env = base;
  for (const auto& name : cmd.unset_env) env.unset(name);
  for (const auto& [k, v] : cmd.env) env.set(k, v);
  std::wstring block;
  for (const auto& [k, v] : env.vars()) {
    block += widen(k);
    block += L'=';
    block += widen(v);
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// An inheritable handle for the child: a copy of one of ours, or NUL.
Handle inheritable_copy(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return Handle();
  HANDLE out = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &out, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return Handle();
  }
  return Handle(out);
}

Handle null_device(bool write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return Handle(::CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                              OPEN_EXISTING, 0, nullptr));
}

// A pipe whose end for the child is inheritable and whose end for us is not.
struct Pipe {
  Handle ours, theirs;
  // `child_reads`: the child reads (its standard input), we write.
  Status open(bool child_reads) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE r = nullptr, w = nullptr;
    if (!::CreatePipe(&r, &w, &sa, 0)) return win32::error("create", "pipe", ::GetLastError());
    ours.reset(child_reads ? w : r);
    theirs.reset(child_reads ? r : w);
    ::SetHandleInformation(ours.get(), HANDLE_FLAG_INHERIT, 0);
    return {};
  }
};

bool wants_pipe(Stream s) { return s == Stream::kCapture || s == Stream::kTee; }

// Resolves the program for `cmd`, refusing batch files.
Result<std::string> resolve(const Command& cmd, const Env& env) {
  auto resolved = find_program(cmd.program, env);
  if (!resolved) return not_found(cmd);
  if (windows::is_batch_file(*resolved)) {
    return fail("exec: \"" + cmd.program + "\": " + *resolved + " is a batch file, which is not started");
  }
  return *resolved;
}

struct Started {
  Handle process;
};

// Starts `program` with exactly the standard handles given inherited.
Result<Started> start(const Command& cmd, const std::string& program, const Env& base, HANDLE in, HANDLE out,
                      HANDLE err, DWORD flags) {
  auto line = windows::command_line(program, cmd.args);
  if (!line) return line.error();
  std::wstring wline = widen(*line);
  std::wstring wprogram = widen(program);
  std::wstring env = environment_block(base, cmd);
  std::wstring cwd = widen(cmd.cwd);

  // The same handle may serve twice (standard output and error to NUL); the
  // list must name each once.
  HANDLE list[3];
  size_t n = 0;
  for (HANDLE h : {in, out, err}) {
    if (h == nullptr || h == INVALID_HANDLE_VALUE) continue;
    bool seen = false;
    for (size_t i = 0; i < n; ++i) seen = seen || list[i] == h;
    if (!seen) list[n++] = h;
  }
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string attr_buf(size, '\0');
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size)) {
    return win32::error("exec", cmd.program, ::GetLastError());
  }
  bool listed = n == 0 || ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list,
                                                      n * sizeof(HANDLE), nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  if (listed && n > 0) si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  BOOL ok =
      ::CreateProcessW(wprogram.c_str(), wline.data(), nullptr, nullptr, n > 0 ? TRUE : FALSE,
                       flags | CREATE_UNICODE_ENVIRONMENT | (si.lpAttributeList ? EXTENDED_STARTUPINFO_PRESENT : 0),
                       env.data(), cmd.cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo, &pi);
  DWORD code = ::GetLastError();
  ::DeleteProcThreadAttributeList(attrs);
  if (!ok) return fail(fmt::format("exec: \"{}\": {}", cmd.program, win32::error_text(code)));
  ::CloseHandle(pi.hThread);
  return Started{Handle(pi.hProcess)};
}

// Reads `from` to its end into `sink`, showing it on the way for kTee.
void drain(HANDLE from, std::string& sink, Stream mode, DWORD own, const std::function<void(std::string_view)>* lines) {
  size_t shown = 0;
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(from, buf, sizeof buf, &got, nullptr) || got == 0) break;
    const size_t before = sink.size();
    sink.append(buf, got);
    if (mode != Stream::kTee) continue;
    if (lines == nullptr) {
      HANDLE h = ::GetStdHandle(own);
      DWORD written = 0;
      for (DWORD off = 0; off < got; off += written) {
        if (!::WriteFile(h, buf + off, got - off, &written, nullptr) || written == 0) break;
      }
      continue;
    }
    for (size_t nl = sink.find('\n', before); nl != std::string::npos; nl = sink.find('\n', nl + 1)) {
      (*lines)(std::string_view(sink).substr(shown, nl + 1 - shown));
      shown = nl + 1;
    }
  }
  if (mode == Stream::kTee && lines != nullptr && shown < sink.size()) (*lines)(std::string_view(sink).substr(shown));
}

}  // namespace

std::optional<std::string> find_program(const std::string& program, const Env& env) {
  if (program.empty()) return std::nullopt;
  if (windows::names_a_path(program)) {
    if (is_file(program)) return full_path(program);
    for (const auto& ext : windows::program_extensions(env.get("PATHEXT"))) {
      if (is_file(program + ext)) return full_path(program + ext);
    }
    return std::nullopt;
  }
  for (const auto& candidate : windows::program_candidates(program, env.get("PATH"), env.get("PATHEXT"))) {
    if (is_file(candidate)) return full_path(candidate);
  }
  return std::nullopt;
}

Status spawn_detached(const Command& cmd, const Env& base) {
  auto program = resolve(cmd, base);
  if (!program) return program.error();
  Handle in = null_device(false);
  Handle null_out = null_device(true);
  Handle out = cmd.out == Stream::kInherit ? inheritable_copy(::GetStdHandle(STD_OUTPUT_HANDLE)) : Handle();
  Handle err = cmd.err == Stream::kInherit ? inheritable_copy(::GetStdHandle(STD_ERROR_HANDLE)) : Handle();
  auto started = start(cmd, *program, base, in.get(), out.valid() ? out.get() : null_out.get(),
                       err.valid() ? err.get() : null_out.get(), 0);
  if (!started) return started.error();
  return {};
}

Result<ProcessResult> SystemProcessRunner::run(const Command& cmd) {
  auto program = resolve(cmd, m_base);
  if (!program) return program.error();

  Pipe in, out, err;
  Handle in_copy, out_copy, err_copy, null_out;
  if (cmd.stdin_data) {
    if (auto st = in.open(true); !st) return st.error();
  } else {
    in_copy = inheritable_copy(::GetStdHandle(STD_INPUT_HANDLE));
  }
  auto route = [&](Stream s, Pipe& p, Handle& copy, DWORD own) -> Status {
    if (wants_pipe(s)) return p.open(false);
    if (s == Stream::kNull) {
      if (!null_out.valid()) null_out = null_device(true);
    } else {
      copy = inheritable_copy(::GetStdHandle(own));
    }
    return {};
  };
  if (auto st = route(cmd.out, out, out_copy, STD_OUTPUT_HANDLE); !st) return st.error();
  if (auto st = route(cmd.err, err, err_copy, STD_ERROR_HANDLE); !st) return st.error();
  auto pick = [&](Pipe& p, Handle& copy) {
    if (p.theirs.valid()) return p.theirs.get();
    if (copy.valid()) return copy.get();
    return null_out.get();
  };
  HANDLE child_in = cmd.stdin_data ? in.theirs.get() : in_copy.get();
  auto started = start(cmd, *program, m_base, child_in, pick(out, out_copy), pick(err, err_copy), 0);
  // Our copies of the child's ends go, so that the pipes end with the child.
  in.theirs.reset();
  out.theirs.reset();
  err.theirs.reset();
  in_copy.reset();
  out_copy.reset();
  err_copy.reset();
  null_out.reset();
  if (!started) return started.error();

  ProcessResult result;
  // Standard input is fed and standard error drained on threads of their
  // own while this thread drains standard output, so a child that fills
  // one pipe never waits for us while we wait on another.
  std::thread feeder, err_reader;
  if (in.ours.valid()) {
    feeder = std::thread([&] {
      const std::string& data = *cmd.stdin_data;
      size_t off = 0;
      while (off < data.size()) {
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1 << 20));
        DWORD written = 0;
        if (!::WriteFile(in.ours.get(), data.data() + off, chunk, &written, nullptr)) break;
        off += written;
      }
      in.ours.reset();
    });
  }
  if (err.ours.valid()) {
    err_reader = std::thread([&] { drain(err.ours.get(), result.err, cmd.err, STD_ERROR_HANDLE, nullptr); });
  }
  if (out.ours.valid()) {
    drain(out.ours.get(), result.out, cmd.out, STD_OUTPUT_HANDLE, cmd.out_lines ? &cmd.out_lines : nullptr);
  }
  if (err_reader.joinable()) err_reader.join();
  if (feeder.joinable()) feeder.join();

  ::WaitForSingleObject(started->process.get(), INFINITE);
  DWORD code = 0;
  if (!::GetExitCodeProcess(started->process.get(), &code)) {
    return fail("wait: " + win32::error_text(::GetLastError()));
  }
  result.exit_code = static_cast<int>(code);
  return result;
}

}  // namespace tandaru
