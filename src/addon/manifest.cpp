/*
 * Reads an add-on's index.json into a Manifest, checks its text lengths and extracts its key.
 * Parsing settles types and the checks settle lengths, each stopping at the first error.
 * validate_addon and get_addon_key each read and parse the file for themselves, so neither depends
 * on the other having run. An empty key passes validation and is refused only by get_addon_key.
 */
#include "addon/manifest.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "addon/json_decode.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"

namespace tandaru::addon {

namespace {

using Json = nlohmann::ordered_json;

// Null counts as an empty string, so a later null spelling of a key clears the earlier value.
Result<std::string> string_field(const Json& v, const std::string& what) {
  if (v.is_null()) return std::string();
  if (!v.is_string()) return fail("cannot unmarshal " + json_type_name(v) + " into field " + what + " of type string");
  return v.get<std::string>();
}

// A null section comes back unset, while {} gives a section that is set but has no entries.
// Entries keep their document order.
Result<Section> parse_section(const Json& v, const std::string& section) {
  if (v.is_null()) return Section();
  if (!v.is_object()) {
    return fail("cannot unmarshal " + json_type_name(v) + " into field " + section + " of type object");
  }
  std::vector<std::pair<std::string, NamedConfig>> entries;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const Json& e = it.value();
    NamedConfig cfg;
    // A null entry is kept under its key with empty name and description.
    if (!e.is_null()) {
      if (!e.is_object()) {
        return fail("cannot unmarshal " + json_type_name(e) + " into field " + section + "." + it.key() +
                    " of type object");
      }
      for (auto f = e.begin(); f != e.end(); ++f) {
        std::string* target = nullptr;
        if (json_key_matches(f.key(), "name")) target = &cfg.name;
        if (json_key_matches(f.key(), "description")) target = &cfg.description;
        // Other members are skipped before any type check, so they may hold values of any type.
        if (target == nullptr) continue;
        auto s = string_field(f.value(), section + "." + it.key() + "." + f.key());
        if (!s) return s.error();
        *target = std::move(*s);
      }
    }
    entries.emplace_back(it.key(), std::move(cfg));
  }
  return Section(std::move(entries));
}

}  // namespace

// A document that is just null gives an empty manifest; any other value that is not an object is
// an error.
Result<Manifest> parse_manifest(std::string_view text) {
  auto doc = parse_json_document(text);
  if (!doc) return doc.error();
  const Json& j = *doc;
  Manifest m;
  if (j.is_null()) return m;
  if (!j.is_object()) return fail("cannot unmarshal " + json_type_name(j) + " into a manifest object");
  struct StringField {
    const char* key;
    std::string Manifest::*field;
  };
  // Pairs each key with a pointer to the Manifest field it fills. Keys must be lower case here,
  // because json_key_matches folds only the key it reads from the document.
  static const StringField kStrings[] = {{"addon_key", &Manifest::addon_key}, {"name", &Manifest::name},
                                         {"version", &Manifest::version},     {"description", &Manifest::description},
                                         {"author", &Manifest::author},       {"license", &Manifest::license}};
  struct SectionField {
    const char* key;
    Section Manifest::*field;
  };
  static const SectionField kSections[] = {{"actions", &Manifest::actions},
                                           {"apis", &Manifest::apis},
                                           {"scripts", &Manifest::scripts},
                                           {"views", &Manifest::views},
                                           {"forms", &Manifest::forms}};
  // Going in document order makes the last spelling win. A repeated section replaces the earlier
  // one whole; their entries are not merged.
  for (auto it = j.begin(); it != j.end(); ++it) {
    for (const auto& f : kStrings) {
      if (!json_key_matches(it.key(), f.key)) continue;
      auto s = string_field(it.value(), f.key);
      if (!s) return s.error();
      m.*f.field = std::move(*s);
    }
    for (const auto& f : kSections) {
      if (!json_key_matches(it.key(), f.key)) continue;
      auto s = parse_section(it.value(), f.key);
      if (!s) return s.error();
      m.*f.field = std::move(*s);
    }
  }
  return m;
}

// Length is counted in bytes after trimming, and the limit itself is allowed: with 12, a value of
// 12 bytes passes and 13 fail. Empty or blank values pass, as this checks length and not presence.
Status validate_text_field(const std::string& value, const std::string& label, size_t limit) {
  std::string trimmed = text::trim_space(value);
  if (trimmed.empty() || trimmed.size() <= limit) return {};
  return fail(label + " max length is " + std::to_string(limit) + " characters");
}

Status validate_named_configs(const std::vector<std::pair<std::string, NamedConfig>>& section,
                              const std::string& section_name) {
  for (const auto& [key, cfg] : section) {
    // Gives errors a full path, such as "views.main.name max length is 50 characters".
    const std::string label = fmt::format("{}.{}", section_name, key);
    if (auto s = validate_text_field(cfg.name, label + ".name", 50); !s) return s;
    if (auto s = validate_text_field(cfg.description, label + ".description", 255); !s) return s;
  }
  return {};
}

Status validate_manifest(const Manifest& m) {
  if (auto s = validate_text_field(m.addon_key, "addon_key", 12); !s) return s;
  if (auto s = validate_text_field(m.name, "name", 40); !s) return s;
  // Measured as written, with surrounding spaces included.
  if (m.description.size() > 255) return fail("description max length is 255 characters");
  const std::pair<const Section*, const char*> sections[] = {
      {&m.actions, "actions"}, {&m.apis, "apis"}, {&m.scripts, "scripts"}, {&m.views, "views"}, {&m.forms, "forms"}};
  for (const auto& [section, name] : sections) {
    // Tests whether the section is set, which must come before the double dereference below.
    if (!*section) continue;
    if (auto s = validate_named_configs(**section, name); !s) return s;
  }
  return {};
}

Status validate_addon(const std::string& folder) {
  std::string path = fs::join(folder, "index.json");
  // errno is read right after stat_path, so no other call may come between them. A missing result
  // with a different errno goes on to read_file, which then reports its own error.
  if (fs::stat_path(path).type == fs::FileType::kMissing && errno == ENOENT) {
    return fail("required file missing: index.json");
  }
  auto text = fs::read_file(path);
  if (!text) return text.error().context("failed to read index.json");
  auto m = parse_manifest(*text);
  if (!m) return m.error().context("invalid index.json format");
  return validate_manifest(*m);
}

Result<std::string> get_addon_key(const std::string& folder) {
  auto text = fs::read_file(fs::join(folder, "index.json"));
  if (!text) return text.error().context("failed to read index.json");
  auto m = parse_manifest(*text);
  if (!m) return m.error().context("failed to parse index.json");
  if (m->addon_key.empty()) return fail("addon name is required in index.json");
  std::string key = m->addon_key;
  // Lowers ASCII letters only, so "MyAddon" becomes "myaddon" and bytes of other characters stay
  // as they are.
  for (auto& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

}  // namespace tandaru::addon
