/*
 * Works out, from strings alone, the command line for starting a program on Windows and the files
 * to try for a bare program name. Arguments are quoted one by one and joined with spaces behind
 * the quoted program path. One splitter serves both the folder list and the extension list.
 */
#include "base/windows_command.hpp"

#include "base/text.hpp"

namespace tandaru::windows {

std::string quote_argument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  // Length of the run not yet written, as the next character decides whether it is doubled: a\"b
  // becomes "a\\\"b", while the backslash in a\b c stays single.
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Each backslash doubled, and one more for the quote itself.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // Backslashes before the closing quote are doubled, or it would be escaped.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

Result<std::string> command_line(const std::string& program, const std::vector<std::string>& args) {
  if (program.find('"') != std::string::npos || program.find('\0') != std::string::npos) {
    return fail("exec: \"" + program + "\": a program path cannot hold a double quote");
  }
  std::string line = "\"" + program + "\"";
  for (const auto& arg : args) {
    if (arg.find('\0') != std::string::npos)
      return fail("exec: \"" + program + "\": an argument holds a NUL character");
    line += ' ';
    line += quote_argument(arg);
  }
  return line;
}

namespace {

std::vector<std::string> split_list(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  // The last item ends at the list's size, which puts start one past it and ends the loop.
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    std::string item = list.substr(start, end - start);
    // The length check keeps a lone quote from counting as both ends of a pair.
    if (item.size() >= 2 && item.front() == '"' && item.back() == '"') item = item.substr(1, item.size() - 2);
    if (!item.empty()) out.push_back(std::move(item));
    start = end + 1;
  }
  return out;
}

bool has_extension(std::string_view name) {
  size_t dot = name.rfind('.');
  // A trailing dot is no extension: "tool." gives false.
  return dot != std::string_view::npos && dot + 1 < name.size();
}

}  // namespace

std::vector<std::string> program_extensions(const std::string& pathext_var) {
  return split_list(pathext_var.empty() ? ".COM;.EXE;.BAT;.CMD" : pathext_var);
}

std::vector<std::string> program_candidates(const std::string& program, const std::string& path_var,
                                            const std::string& pathext_var) {
  std::vector<std::string> exts = program_extensions(pathext_var);
  std::vector<std::string> out;
  for (const auto& dir : split_list(path_var)) {
    std::string base = dir;
    // back() needs a non-empty folder, which holds because split_list drops empty items.
    if (base.back() != '\\' && base.back() != '/') base += '\\';
    base += program;
    if (has_extension(program)) out.push_back(base);
    // All extensions are tried in one folder before the next folder's turn.
    for (const auto& ext : exts) out.push_back(base + ext);
  }
  return out;
}

bool names_a_path(std::string_view program) {
  if (program.find_first_of("/\\") != std::string_view::npos) return true;
  // C:tool has no slash but still names a drive.
  return program.size() >= 2 && program[1] == ':';
}

bool is_batch_file(std::string_view path) {
  // Windows drops trailing dots and spaces from a file name.
  std::string lower = text::ascii_lower(std::string(path.substr(0, path.find_last_not_of(". ") + 1)));
  // A path of only dots and spaces is empty by now, as npos + 1 wraps to 0.
  return lower.ends_with(".bat") || lower.ends_with(".cmd");
}

}  // namespace tandaru::windows
