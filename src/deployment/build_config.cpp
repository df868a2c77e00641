/*
 * Turns the JSON text of a build configuration into a BuildConfig and forms image names from it.
 * parse_build_config reads the top-level fields and passes each entry of "builds" to parse_target;
 * both rely on the typed readers, and the first wrong type ends the parse with a message naming
 * the field.
 */
#include "deployment/build_config.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace tandaru::deployment {

namespace {

using nlohmann::json;

// Reads `key` of `obj` into `out` when present and not null.
Status read_string(const json& obj, const char* key, std::string& out, const std::string& where) {
  auto it = obj.find(key);
  // Success without touching `out`, so the field keeps the default it was declared with.
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return fail(fmt::format("{}{} must be a string", where, key));
  out = it->get<std::string>();
  return {};
}

// Follows the rules of read_string. Nothing is converted: the string "true" or the number 1 is
// refused.
Status read_bool(const json& obj, const char* key, bool& out, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return fail(fmt::format("{}{} must be a boolean", where, key));
  out = it->get<bool>();
  return {};
}

Result<BuildTarget> parse_target(const json& obj, size_t index) {
  // Prefix for the messages: a bad branch in the third entry reads "builds[2].branch must be a
  // string".
  std::string where = fmt::format("builds[{}].", index);
  if (!obj.is_object()) return fail(fmt::format("builds[{}] must be an object", index));
  BuildTarget t;
  // Each pair links a key to the address of a member of t, so the loop writes straight into the
  // target. A new string field needs one more pair.
  for (auto [key, field] : {std::pair{"project_path", &t.project_path},
                            {"repository_url", &t.repository_url},
                            {"image_suffix", &t.image_suffix},
                            {"build_script", &t.build_script},
                            {"env_path", &t.env_path},
                            {"dockerfile_path", &t.dockerfile_path},
                            {"branch", &t.branch}}) {
    if (auto st = read_string(obj, key, *field, where); !st) return st.error();
  }
  if (auto st = read_bool(obj, "git_tag", t.git_tag, where); !st) return st.error();
  return t;
}

}  // namespace

Result<BuildConfig> parse_build_config(const std::string& text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    // The parser throws on bad syntax; its text becomes an ordinary error result here.
    return fail(e.what());
  }
  if (!doc.is_object()) return fail("the configuration must be a JSON object");
  BuildConfig config;
  if (auto st = read_string(doc, "client_name", config.client_name, ""); !st) return st.error();
  if (auto st = read_string(doc, "image_docker_repository", config.image_docker_repository, ""); !st) {
    return st.error();
  }
  auto it = doc.find("builds");
  if (it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return fail("builds must be an array");
    for (size_t i = 0; i < it->size(); ++i) {
      auto target = parse_target((*it)[i], i);
      if (!target) return target.error();
      config.builds.push_back(std::move(*target));
    }
  }
  return config;
}

// Repository "reg/app", suffix "api" and client "acme" give "reg/app/api-acme". Empty parts are
// not checked here.
std::string image_name(const BuildConfig& config, const BuildTarget& target) {
  return fmt::format("{}/{}-{}", config.image_docker_repository, target.image_suffix, config.client_name);
}

}  // namespace tandaru::deployment
