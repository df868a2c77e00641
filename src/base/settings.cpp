#include "base/settings.hpp"

#include <libfyaml.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

#include "base/builtin_defaults.hpp"
#include "base/fs.hpp"

namespace tandaru {

std::optional<std::string> Settings::lookup(const std::string& key) const {
  std::string var = "TANDARU_" + key;
  std::transform(var.begin(), var.end(), var.begin(), [](unsigned char c) { return std::toupper(c); });
  if (auto v = m_env.lookup(var); v && !v->empty()) return v;
  if (auto it = m_config.find(key); it != m_config.end()) return it->second;
  if (auto it = m_defaults.find(key); it != m_defaults.end()) return it->second;
  return std::nullopt;
}

std::string Settings::get(const std::string& key) const { return lookup(key).value_or(""); }

Result<std::string> Settings::require(const std::string& key) const {
  auto v = lookup(key);
  if (!v || v->empty()) return fail("setting '" + key + "' is not configured");
  return *v;
}

namespace {

// A settings file is small; this much is plenty.
constexpr size_t kSettingsFileLimit = size_t{1} << 20;

// The reader below lets some broken files through (a quoted string left
// open at the end, a key given twice); a strict parse must accept the text
// too, and find a mapping at its top.
bool strict_mapping(const std::string& text) {
  fy_diag_cfg diag_cfg;
  fy_diag_cfg_default(&diag_cfg);
  diag_cfg.fp = nullptr;
  diag_cfg.output_fn = [](fy_diag*, void*, const char*, size_t) {};
  std::unique_ptr<fy_diag, decltype(&fy_diag_destroy)> diag(fy_diag_create(&diag_cfg), fy_diag_destroy);
  if (!diag) return false;
  fy_parse_cfg cfg{};
  cfg.flags = FYPCF_QUIET;
  cfg.diag = diag.get();
  std::unique_ptr<fy_document, decltype(&fy_document_destroy)> doc(
      fy_document_build_from_string(&cfg, text.data(), text.size()), fy_document_destroy);
  return doc && fy_node_is_mapping(fy_document_root(doc.get()));
}

}  // namespace

Result<Settings::Map> read_settings_file(const std::string& path) {
  auto text = fs::read_file(path, kSettingsFileLimit);
  if (!text) return text.error();
  return parse_settings(*text, path);
}

Result<Settings::Map> parse_settings(const std::string& text, const std::string& origin, Strictness strictness) {
  Settings::Map out;
  try {
    YAML::Node root = YAML::Load(text);
    // Empty or only comments: an empty mapping.
    if (root.IsNull()) return out;
    if (!root.IsMap() || (strictness == Strictness::kStrict && !strict_mapping(text))) {
      return fail(origin + ": not a valid YAML mapping");
    }
    for (const auto& kv : root) {
      if (kv.second.IsScalar()) out[kv.first.as<std::string>()] = kv.second.as<std::string>();
    }
  } catch (const YAML::Exception& e) {
    return fail(origin + ": " + e.what());
  }
  return out;
}

std::string executable_dir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  return fs::dir_name(std::string(buf, static_cast<size_t>(n)));
}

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
    if (auto m = read_settings_file(c)) {
      out = std::move(*m);
      break;
    }
  }
  // The built-in text passes the strict check in the build's tests, so it is
  // not checked again at every start; were it broken, the layer would simply
  // be empty.
  if (auto builtin = parse_settings(std::string(builtin_defaults_yaml()), "built-in defaults", Strictness::kTrusted)) {
    out.merge(*builtin);
  }
  return out;
}

}  // namespace tandaru
