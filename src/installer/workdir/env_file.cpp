/*
 * Reads, edits and rebuilds the working folder's .env, with .env.example as the template. Reading
 * goes through parse_env_content, which turns either file into a key/value map. Small changes
 * rewrite single lines in place through update_env_values, while a first creation or a merge
 * renders the template afresh and carries existing values into it. Before values are carried,
 * release_value_keys picks the keys that must take the template's value instead. The version key
 * is set from the newest dated folder under the public migrations, so the migrations have to be in
 * place before that step.
 */
#include "installer/workdir/env_file.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "installer/core/session.hpp"
#include "installer/workdir/backups.hpp"
#include "installer/workdir/release_contract.hpp"

namespace tandaru::installer {

namespace {

constexpr const char* kVersionKey = "TANDARU_VERSION";
constexpr const char* kPortPrefix = "TD_PORT_";
// 65536 bytes; it bounds values that multiply through references to one another.
constexpr size_t kExpansionLimit = size_t{64} << 10;
// Bounds circular references: with A=x$A each round adds one "x" and leaves a "$A", so expansion
// would otherwise go on until the size limit.
constexpr int kExpansionRounds = 10;
// Kept at the template's value: stale_release_keys reports a differing value in .env, and
// rendering does not carry it over.
const std::vector<std::string> kAlwaysReleaseKeys{"VITE_SIMULATION_BE_SERVICE_URL", "VITE_MICROSITE_URL"};

// .env holds every secret of the stack; compose reads it as the same user.
constexpr FileAccess kEnvAccess = FileAccess::kOwnerOnly;

std::string env_path(const Session& s) { return fs::join(s.workdir(), release::kEnvFile); }
std::string example_path(const Session& s) { return fs::join(s.workdir(), release::kEnvExample); }

// The key of a line that carries one (not a comment, holds "="), else "".
std::string line_key(std::string_view line) {
  std::string t = text::trim_space(line);
  if (t.empty() || t[0] == '#') return "";
  auto eq = t.find('=');
  if (eq == std::string::npos) return "";
  return text::trim_space(std::string_view(t).substr(0, eq));
}

// The cast is needed because isalnum is undefined for negative char values, which bytes above 127
// can be.
bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// One round of reference expansion; false when the result would pass the limit.
bool expand_once(const std::string& in, const EnvValues& values, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size();) {
    // Accepts $NAME and ${NAME}. A name without a value expands to nothing, while a "$" with no
    // name after it, or an unclosed "${NAME", is copied as it stands. Inserted text is not scanned
    // again in this round; references inside it wait for the next one.
    if (in[i] == '$' && i + 1 < in.size()) {
      size_t name_start = i + 1;
      bool braced = in[name_start] == '{';
      if (braced) ++name_start;
      size_t end = name_start;
      while (end < in.size() && name_char(in[end])) ++end;
      bool ok = end > name_start && (!braced || (end < in.size() && in[end] == '}'));
      if (ok) {
        auto it = values.find(in.substr(name_start, end - name_start));
        if (it != values.end()) out += it->second;
        i = braced ? end + 1 : end;
        if (out.size() > kExpansionLimit) return false;
        continue;
      }
    }
    out += in[i++];
    if (out.size() > kExpansionLimit) return false;
  }
  return true;
}

// The part as a number without leading zeros ("" for zero or no number).
std::string_view number_digits(std::string_view part) {
  if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
  // "007" gives "7" and "000" gives "". With leading zeros gone, a longer string is a larger
  // number, so release_less can compare parts of any length without converting them to an integer.
  size_t first = part.find_first_not_of('0');
  return first == std::string_view::npos ? std::string_view{} : part.substr(first);
}

// Yields at least one part, and empty parts between adjacent dots. The parts are views into the
// caller's text, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view name) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = name.find('.', start);
    parts.push_back(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

bool needs_quoting_care(const std::string& value) {
  return value.find('$') != std::string::npos || value.find(" #") != std::string::npos ||
         (!value.empty() && (value[0] == '"' || value[0] == '\''));
}

}  // namespace

// Splits at the first "=", so URL=a=b gives "a=b". Quotes and a trailing " # note" stay part of
// the value, since nothing is unquoted here. When a key occurs twice, the last line wins.
EnvValues parse_env_content(const std::string& text) {
  EnvValues values;
  for (std::string_view raw : text::split_lines(text)) {
    std::string line = text::trim_space(raw);
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    values[text::trim_space(std::string_view(line).substr(0, eq))] =
        text::trim_space(std::string_view(line).substr(eq + 1));
  }
  return values;
}

Result<EnvValues> read_env_values(const Session& s) {
  auto text = fs::read_file(env_path(s));
  if (!text) return text.error();
  return parse_env_content(*text);
}

// An unreadable template counts as one without keys here, whereas render_env_from_example and
// missing_env_keys return the error.
EnvValues example_env_values(const Session& s) {
  auto text = fs::read_file(example_path(s));
  if (!text) return {};
  return parse_env_content(*text);
}

// Picks the greatest name in byte order, which is the newest backup as long as the stamp after the
// prefix sorts by time. A folder that cannot be listed gives "", the same as having no backup.
std::string latest_env_backup(const Session& s) {
  auto entries = fs::list_dir(s.workdir());
  if (!entries) return "";
  std::vector<std::string> found;
  const std::string prefix = std::string(release::kEnvFile) + ".backup-";
  for (const auto& e : *entries) {
    if (e.name.rfind(prefix, 0) == 0) found.push_back(fs::join(s.workdir(), e.name));
  }
  if (found.empty()) return "";
  return *std::max_element(found.begin(), found.end());
}

// A .env that exists but cannot be read is an error and does not fall back to a backup. With
// neither file, both path and values stay empty.
Result<ExistingEnv> existing_env_values(const Session& s) {
  ExistingEnv out;
  if (fs::stat_path(env_path(s)).type != fs::FileType::kMissing) {
    out.path = env_path(s);
  } else {
    out.path = latest_env_backup(s);
    if (out.path.empty()) return out;
  }
  auto text = fs::read_file(out.path);
  if (!text) return text.error();
  out.values = parse_env_content(*text);
  return out;
}

// .env comes first, then the template, then the fallback. An empty value counts as not set, and an
// unreadable file is skipped.
std::string env_value(const Session& s, const std::string& key, const std::string& fallback) {
  for (const std::string& path : {env_path(s), example_path(s)}) {
    auto text = fs::read_file(path);
    if (!text) continue;
    auto values = parse_env_content(*text);
    auto it = values.find(key);
    if (it != values.end() && !it->second.empty()) return it->second;
  }
  return fallback;
}

std::string expand_env_references(std::string text, const EnvValues& values) {
  std::string next;
  // With A=$B and B=1, "${A}" becomes "$B" in the first round and "1" in the second, where the
  // loop ends for want of a "$". A round that would pass the size limit is discarded, and the text
  // from before it is returned.
  for (int round = 0; round < kExpansionRounds && text.find('$') != std::string::npos; ++round) {
    if (!expand_once(text, values, next)) break;
    text.swap(next);
  }
  return text;
}

std::string env_origin(const Session& s, const std::string& key, const std::string& fallback) {
  for (const std::string& path : {env_path(s), example_path(s)}) {
    auto text = fs::read_file(path);
    if (!text) continue;
    auto values = parse_env_content(*text);
    auto it = values.find(key);
    // References are resolved against the file that supplied the value; .env and the template are
    // not mixed.
    if (it != values.end() && !it->second.empty()) return expand_env_references(it->second, values);
  }
  return fallback;
}

// Each requested key gets an entry, empty when the template lacks it, so callers can look keys up
// without a presence check.
EnvValues local_defaults(const Session& s, const std::vector<std::string>& keys) {
  EnvValues example = example_env_values(s);
  EnvValues out;
  for (const auto& key : keys) {
    auto it = example.find(key);
    out[key] = it == example.end() ? "" : it->second;
  }
  return out;
}

std::string value_in(const EnvValues& values, const std::string& key) {
  auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}

Status update_env_values(Session& s, const std::vector<std::string>& keys, const EnvValues& values) {
  auto value_of = [&values](const std::string& key) { return value_in(values, key); };
  for (const auto& key : keys) {
    // The explicit length 3 puts the NUL byte into the search set; a plain literal would end
    // before it. All values are checked before the file is read, so a refused one leaves .env
    // untouched.
    if (value_of(key).find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
      return fail(fmt::format("value of {} contains a line break", key));
    }
  }
  auto text = fs::read_file(env_path(s));
  if (!text) return text.error();

  std::vector<std::string> lines;
  for (std::string_view l : text::split_lines(*text)) lines.emplace_back(l);
  std::set<std::string> found;
  for (auto& line : lines) {
    std::string t = text::trim_space(line);
    for (const auto& key : keys) {
      // The "=" must follow the key directly, so PORT matches neither PORT_X=1 nor a commented
      // "#PORT=1". The loop over the lines goes on after a hit, so repeated lines of one key all
      // get the new value.
      if (t.size() > key.size() && t.compare(0, key.size(), key) == 0 && t[key.size()] == '=') {
        line = key + "=" + value_of(key);
        found.insert(key);
        break;
      }
    }
  }
  for (const auto& key : keys) {
    // insert succeeds only for a key that no line held, and only once, so a key listed twice in
    // `keys` is appended a single time.
    if (found.insert(key).second) lines.push_back(key + "=" + value_of(key));
  }
  if (auto st = write_whole_file(env_path(s), fmt::format("{}", fmt::join(lines, "\n")), kEnvAccess); !st) return st;

  EnvValues example;
  bool example_read = false;
  for (const auto& key : keys) {
    std::string value = value_of(key);
    if (!needs_quoting_care(value)) continue;
    if (!example_read) {
      example = example_env_values(s);
      example_read = true;
    }
    auto it = example.find(key);
    // A value equal to the template's is the release's own choice and gives no warning. The
    // template is read only once a value needs this comparison.
    if (it != example.end() && it->second == value) continue;
    s.term.warnf("{} holds $, # or a quote, which docker compose may read differently - check it in .env.\n", key);
  }
  return {};
}

std::vector<std::string> release_value_keys(const EnvValues& current, const EnvValues& example) {
  std::set<std::string> keys(kAlwaysReleaseKeys.begin(), kAlwaysReleaseKeys.end());
  std::map<std::string, std::string> port_owner;  // template value -> template port key
  for (const auto& [key, value] : example) {
    // emplace keeps the first key when two template ports share a value.
    if (key.rfind(kPortPrefix, 0) == 0) port_owner.emplace(value, key);
  }
  for (const auto& [key, value] : current) {
    if (key.rfind(kPortPrefix, 0) != 0) continue;
    auto it = port_owner.find(value);
    // Finds a port carried over from an older layout that now belongs to another key. If the
    // template has TD_PORT_A=8000 and TD_PORT_B=8001 while .env has TD_PORT_B=8000, then TD_PORT_B
    // is listed and goes back to 8001; carrying 8000 over would make both use one port.
    if (it != port_owner.end() && it->second != key) keys.insert(key);
  }
  return {keys.begin(), keys.end()};
}

Result<std::vector<std::string>> stale_release_keys(const Session& s) {
  auto current = read_env_values(s);
  if (!current) return current.error();
  EnvValues example = example_env_values(s);
  std::vector<std::string> stale;
  for (const auto& key : release_value_keys(*current, example)) {
    auto it = current->find(key);
    // A key absent from .env is not stale; if the template has it, missing_env_keys reports it.
    if (it == current->end()) continue;
    auto ex = example.find(key);
    if (it->second != (ex == example.end() ? std::string() : ex->second)) stale.push_back(key);
  }
  return stale;
}

Result<RenderedEnv> render_env_from_example(const Session& s, EnvValues& values) {
  auto text = fs::read_file(example_path(s));
  if (!text) return text.error();
  // Erases from the caller's map, so merge_env_example does not also report a reset key as left
  // out.
  for (const auto& key : release_value_keys(values, parse_env_content(*text))) values.erase(key);

  RenderedEnv out;
  for (std::string_view line : text::split_lines(*text)) {
    std::string key = line_key(line);
    // The template decides order, comments and which keys exist. A value present in the map is
    // carried even when empty, so a setting blanked on purpose does not return to the template's
    // default.
    auto it = key.empty() ? values.end() : values.find(key);
    if (it != values.end()) {
      out.text += key + "=" + it->second;
      out.carried.insert(key);
    } else {
      out.text += line;
    }
    out.text += '\n';
  }
  while (!out.text.empty() && out.text.back() == '\n') out.text.pop_back();
  out.text += '\n';
  return out;
}

Result<std::vector<std::string>> missing_env_keys(const Session& s) {
  auto current = read_env_values(s);
  if (!current) return current.error();
  auto text = fs::read_file(example_path(s));
  if (!text) return text.error();
  std::vector<std::string> missing;
  std::set<std::string> seen;
  for (std::string_view line : text::split_lines(*text)) {
    std::string key = line_key(line);
    if (key.empty() || !seen.insert(key).second) continue;
    // Presence alone counts, so "KEY=" in .env is not missing. The result follows the template's
    // order.
    if (current->find(key) == current->end()) missing.push_back(key);
  }
  return missing;
}

// Only the latest backup supplies values here; a .env already in place is not read. Without a
// backup the template's values are used unchanged.
Status copy_env_file(Session& s) {
  std::string backup = latest_env_backup(s);
  EnvValues values;
  if (!backup.empty()) {
    auto text = fs::read_file(backup);
    if (!text) return text.error();
    values = parse_env_content(*text);
  }
  auto rendered = render_env_from_example(s, values);
  if (!rendered) return rendered.error();
  if (auto st = write_whole_file(env_path(s), rendered->text, kEnvAccess); !st) return st;
  if (!backup.empty()) {
    s.term.successf(".env created from .env.example with {} value(s) restored from {}.\n", rendered->carried.size(),
                    fs::base_name(backup));
  }
  return {};
}

Result<bool> env_example_merged(Session& s) {
  auto missing = missing_env_keys(s);
  if (!missing) return missing.error();
  auto stale = stale_release_keys(s);
  if (!stale) return stale.error();
  return missing->empty() && stale->empty();
}

Status merge_env_example(Session& s) {
  auto missing = missing_env_keys(s);
  if (!missing) return missing.error();
  auto stale = stale_release_keys(s);
  if (!stale) return stale.error();
  // The same test as env_example_merged. Returning here avoids a new backup on each run, and it
  // means that keys the template no longer has do not cause a rebuild by themselves.
  if (missing->empty() && stale->empty()) return {};

  // The old values, like the missing and stale lists, must be read before the replacement below,
  // because the rebuilt file no longer shows what changed.
  auto values = read_env_values(s);
  if (!values) return values.error();
  auto rendered = render_env_from_example(s, *values);
  if (!rendered) return rendered.error();
  std::vector<std::string> left_out;  // a std::map iterates in byte order
  for (const auto& [key, value] : *values) {
    if (rendered->carried.count(key) == 0) left_out.push_back(key);
  }

  BackupOutcome replaced = replace_with_backup_file(env_path(s), rendered->text, s.seams.wall_now(), kEnvAccess);
  if (replaced.failed) return replaced.failed->error;
  const std::string backup = fs::base_name(replaced.backup);
  s.term.successf(
      ".env rebuilt from .env.example - the previous one is {}. {} value(s) carried over, {} new key(s): {}.\n", backup,
      rendered->carried.size(), missing->size(), fmt::join(*missing, ", "));
  if (!stale->empty()) {
    s.term.infof("{} key(s) reset to the release value: {}.\n", stale->size(), fmt::join(*stale, ", "));
  }
  if (!left_out.empty()) {
    s.term.warnf("{} key(s) no longer in .env.example were left out (still in {}): {}.\n", left_out.size(), backup,
                 fmt::join(left_out, ", "));
  }
  return {};
}

Status apply_feature_env(Session& s) {
  // With no feature keys .env is not even opened, so its absence is no error.
  if (s.feature_env_keys.empty()) return {};
  return update_env_values(s, s.feature_env_keys, s.feature_env_values);
}

Result<std::string> latest_migration_release(const Session& s) {
  const std::string dir_path = fs::join(s.workdir(), release::kMigrationsPublic);
  auto entries = fs::list_dir(dir_path);
  if (!entries) {
    // errno has to be read straight after list_dir, before another call can change it. A missing
    // folder means no release and gives "", while other failures are returned.
    if (errno == ENOENT) return std::string();
    return entries.error();
  }
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    if (!release::is_dated_release_name(e.name)) continue;
    // Links are not followed, so a symbolic link with a release-like name is not counted.
    if (fs::stat_path(fs::join(dir_path, e.name), fs::Follow::kNo).type == fs::FileType::kDir) names.push_back(e.name);
  }
  // Names that compare as equal, such as those differing only in leading zeros, keep the first in
  // byte order, so the result does not depend on the listing order.
  std::sort(names.begin(), names.end());
  std::string newest;
  for (const auto& name : names) {
    if (newest.empty() || release_less(newest, name)) newest = name;
  }
  return newest;
}

bool release_less(std::string_view a, std::string_view b) {
  auto pa = split_dots(a);
  auto pb = split_dots(b);
  for (size_t i = 0; i < std::min(pa.size(), pb.size()); ++i) {
    std::string_view x = number_digits(pa[i]);
    std::string_view y = number_digits(pb[i]);
    // Lengths are compared first, so "1.9" sorts before "1.10", where plain text order would
    // reverse them. A part that is no number ranks as zero.
    if (x.size() != y.size()) return x.size() < y.size();
    if (x != y) return x < y;
  }
  // When all shared parts are equal, the name with fewer parts is the smaller: "1.2" comes before
  // "1.2.0".
  return pa.size() < pb.size();
}

Result<bool> tandaru_version_current(Session& s) {
  auto newest = latest_migration_release(s);
  if (!newest) return newest.error();
  // Without a release folder there is nothing to set, which matches set_tandaru_version leaving
  // the key alone.
  if (newest->empty()) return true;
  auto values = read_env_values(s);
  if (!values) return values.error();
  auto it = values->find(kVersionKey);
  return it != values->end() && it->second == *newest;
}

Status set_tandaru_version(Session& s) {
  auto newest = latest_migration_release(s);
  if (!newest) return newest.error();
  if (newest->empty()) {
    s.term.infof("No release folder under migrations/public - {} left as it is.\n", kVersionKey);
    return {};
  }
  if (Status st = update_env_values(s, {kVersionKey}, {{kVersionKey, *newest}}); !st) {
    return st.error().wrap(fmt::format("write {}: {}", kVersionKey, st.error().message()));
  }
  s.term.successf("{}={} (latest release under migrations/public).\n", kVersionKey, *newest);
  return {};
}

}  // namespace tandaru::installer
