/*
 * Answers setting lookups from layers and reads the YAML files behind them. A lookup tries the
 * environment, then the config map, and only then touches the defaults, which may be loaded at
 * that moment. The loader here takes the first defaults file that parses and fills its gaps from
 * the built-in text; both go through the same parser, which yields a flat map of strings.
 */
#include "base/settings.hpp"

#include <libfyaml.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <string_view>
#include <vector>

#include "base/builtin_defaults.hpp"
#include "base/fs.hpp"

namespace tandaru {

// With ready-made defaults there is no loader, so defaults() leaves these values as they are.
Settings::Settings(Env env, Map defaults, Map config)
    : m_env(std::move(env)), m_defaults(std::make_shared<Defaults>()), m_config(std::move(config)) {
  m_defaults->values = std::move(defaults);
}

Settings::Settings(Env env, DefaultsLoader load_defaults)
    : m_env(std::move(env)), m_defaults(std::make_shared<Defaults>()) {
  m_defaults->load = std::move(load_defaults);
}

// call_once lets concurrent first lookups, also through copies sharing the layer, wait for a
// single load. A default-constructed object has no layer and gets the static empty map, so the
// returned reference stays valid.
const Settings::Map& Settings::defaults() const {
  static const Map kNone;
  if (!m_defaults) return kNone;
  Defaults& d = *m_defaults;
  std::call_once(d.once, [&d] {
    if (d.load) d.values = d.load();
    // Releases whatever the loader captured, as it is not needed again.
    d.load = nullptr;
  });
  return d.values;
}

// The key "api_url" is looked up as TANDARU_API_URL. An empty variable counts as unset, whereas an
// empty value in the config map is an answer and hides the default.
std::optional<std::string> Settings::lookup(const std::string& key) const {
  std::string var = "TANDARU_" + key;
  std::transform(var.begin(), var.end(), var.begin(), [](unsigned char c) { return std::toupper(c); });
  if (auto v = m_env.lookup(var); v && !v->empty()) return v;
  if (auto it = m_config.find(key); it != m_config.end()) return it->second;
  const Map& fallback = defaults();
  if (auto it = fallback.find(key); it != fallback.end()) return it->second;
  return std::nullopt;
}

std::string Settings::get(const std::string& key) const { return lookup(key).value_or(""); }

// Stricter than lookup(): a value that is present but empty is an error as well.
Result<std::string> Settings::require(const std::string& key) const {
  auto v = lookup(key);
  if (!v || v->empty()) return fail("setting '" + key + "' is not configured");
  return *v;
}

namespace {

// A settings file is small; this much is plenty.
constexpr size_t kSettingsFileLimit = size_t{1} << 20;

using DiagPtr = std::unique_ptr<fy_diag, decltype(&fy_diag_destroy)>;
using ParserPtr = std::unique_ptr<fy_parser, decltype(&fy_parser_destroy)>;

// The view points into the document's memory and goes by length, so copy it before the document is
// destroyed.
std::string_view scalar_of(fy_node* node) {
  size_t len = 0;
  const char* text = fy_node_get_scalar(node, &len);
  return text == nullptr ? std::string_view() : std::string_view(text, len);
}

// The plain scalars YAML reads as null: such a key counts as not set.
bool is_null_scalar(fy_node* node) {
  // Quoting makes a real string: "null" in quotes is kept as text, the bare word is not.
  if (fy_node_get_style(node) != FYNS_PLAIN) return false;
  constexpr std::array<std::string_view, 5> kNull = {"", "~", "null", "Null", "NULL"};
  return std::find(kNull.begin(), kNull.end(), scalar_of(node)) != kNull.end();
}

}  // namespace

Result<Settings::Map> read_settings_file(const std::string& path) {
  auto text = fs::read_file(path, kSettingsFileLimit);
  if (!text) return text.error();
  return parse_settings(*text, path);
}

// Loads one document and copies its top-level scalar pairs. The origin appears only in error
// messages.
Result<Settings::Map> parse_settings(const std::string& text, const std::string& origin) {
  // libfyaml reports problems through a diagnostic object; its first line is
  // kept for the error, nothing is printed.
  std::string first_problem;
  fy_diag_cfg diag_cfg;
  fy_diag_cfg_default(&diag_cfg);
  diag_cfg.fp = nullptr;
  diag_cfg.user = &first_problem;
  diag_cfg.show_source = false;
  // Has no captures because libfyaml takes a C function pointer; the string arrives through the
  // user pointer. Later reports find it filled and are ignored.
  diag_cfg.output_fn = [](fy_diag*, void* user, const char* buf, size_t len) {
    auto* out = static_cast<std::string*>(user);
    if (out->empty()) out->assign(buf, std::find(buf, buf + len, '\n'));
  };
  // Declaration order matters: destruction runs backwards, so the document goes before its parser,
  // the parser before the diagnostics, and the string they write to last.
  DiagPtr diag(fy_diag_create(&diag_cfg), fy_diag_destroy);
  if (!diag) return fail(origin + ": cannot set up the YAML parser");
  fy_parse_cfg cfg{};
  // Aliases are resolved; a key given twice is an error (libfyaml's default).
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_RESOLVE_DOCUMENT);
  cfg.diag = diag.get();
  ParserPtr parser(fy_parser_create(&cfg), fy_parser_destroy);
  if (!parser || fy_parser_set_string(parser.get(), text.data(), text.size()) != 0) {
    return fail(origin + ": cannot set up the YAML parser");
  }
  auto destroy_document = [p = parser.get()](fy_document* doc) { fy_parse_document_destroy(p, doc); };
  std::unique_ptr<fy_document, decltype(destroy_document)> doc(fy_parse_load_document(parser.get()), destroy_document);
  Settings::Map out;
  if (!doc) {
    // No document at all (empty or only comments) is an empty mapping.
    if (!fy_parser_get_stream_error(parser.get())) return out;
    return fail(origin + ": " + (first_problem.empty() ? std::string("not valid YAML") : first_problem));
  }
  fy_node* root = fy_document_root(doc.get());
  // A file holding just "~" or "null" is treated like an empty one, not as a wrong root type.
  if (root == nullptr || (fy_node_is_scalar(root) && is_null_scalar(root))) return out;
  if (!fy_node_is_mapping(root)) return fail(origin + ": not a valid YAML mapping");
  void* iter = nullptr;
  while (fy_node_pair* pair = fy_node_mapping_iterate(root, &iter)) {
    fy_node* key = fy_node_pair_key(pair);
    fy_node* value = fy_node_pair_value(pair);
    if (key == nullptr || value == nullptr || !fy_node_is_scalar(key) || !fy_node_is_scalar(value) ||
        is_null_scalar(value)) {
      continue;
    }
    // Copies both texts, since the document is freed on return.
    out[std::string(scalar_of(key))] = std::string(scalar_of(value));
  }
  return out;
}

std::string executable_dir() {
  auto exe = fs::executable_path();
  if (!exe) return ".";
  return fs::dir_name(*exe);
}

// A set TANDARU_DEFAULTS_FILE replaces the search list: if that file cannot be used, the built-in
// defaults apply and no other place is tried.
Settings::Map load_default_settings(const Env& env) {
  std::vector<std::string> candidates;
  if (auto p = env.lookup("TANDARU_DEFAULTS_FILE"); p && !p->empty()) {
    candidates.push_back(*p);
  } else {
    std::string dir = executable_dir();
    candidates = {dir + "/defaults.yaml", dir + "/../share/tandaru/defaults.yaml", "/etc/tandaru/defaults.yaml"};
  }
  Settings::Map out;
  for (const auto& c : candidates) {
    // A file that is missing or does not parse is passed over silently; the first that parses ends
    // the search, even if it is empty.
    if (auto m = read_settings_file(c)) {
      out = std::move(*m);
      break;
    }
  }
  // The build's tests check that the built-in text parses.
  if (auto builtin = parse_settings(std::string(builtin_defaults_yaml()), "built-in defaults")) {
    // merge() adds only keys not yet in the map. With a=1 from the file and a=2, b=3 built in, the
    // result is a=1, b=3.
    out.merge(*builtin);
  }
  return out;
}

}  // namespace tandaru
