/*
 * Fetches the add-on list and uploads add-on packages over HTTP, and decodes the list answer from
 * JSON. Both operations check the login, find the base URL and hand do_authed a callback that
 * builds the request. do_authed goes through send_with_auth, which adds the token, and on a 401 it
 * refreshes the session and builds the request a second time. Such a callback must therefore give
 * a complete request on every call. The list answer passes through one Decoder, which keeps the
 * first type error while the walk goes on, so its result counts only once that error has been
 * checked.
 */
#include "addon/addon_manager.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>

#include "addon/json_decode.hpp"
#include "addon/manifest.hpp"
#include "addon/package.hpp"
#include "base/text.hpp"

namespace tandaru::addon {

namespace {

using Json = nlohmann::ordered_json;

// Begins with a slash, which is why setting_base strips the ones at the end of the setting: a
// value ending in "//" loses both, and the joined URL has a single slash at the seam.
constexpr const char* kTemplatePath = "/brisel-cli/template/addons/main.zip";

// A base URL setting without its trailing slashes.
std::string setting_base(const Settings& settings, const std::string& key) {
  std::string s = settings.get(key);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Typed members of the list answer; a value of the wrong type is an error,
// null and absent members leave the field as it is.
struct Decoder {
  // Holds the first type error of the whole walk. Later ones are dropped, so the message names the
  // earliest bad member in document order.
  std::optional<Error> error;

  // An id sent as text, for example, gives "cannot unmarshal string into field id of type int".
  // Recording the error stops nothing; the caller has to look at `error` when the walk is done.
  void type_error(const Json& v, const std::string& field, const char* want) {
    if (!error) error = Error("cannot unmarshal " + json_type_name(v) + " into field " + field + " of type " + want);
  }
  void str(const Json& v, const std::string& field, std::string& out) {
    if (v.is_null()) return;
    if (!v.is_string()) return type_error(v, field, "string");
    out = v.get<std::string>();
  }
  void integer(const Json& v, const std::string& field, long long& out) {
    if (v.is_null()) return;
    // Only numbers written as integers pass: 7 is taken, while 7.0 and "7" are type errors.
    if (!v.is_number_integer()) return type_error(v, field, "int");
    out = v.get<long long>();
  }
  void boolean(const Json& v, const std::string& field, bool& out) {
    if (v.is_null()) return;
    if (!v.is_boolean()) return type_error(v, field, "bool");
    out = v.get<bool>();
  }
  // Checks the type and stores nothing, because AddonInfo has no field for these members. A list
  // with a malformed "config" is still refused.
  void object(const Json& v, const std::string& field) {
    if (!v.is_null() && !v.is_object()) type_error(v, field, "object");
  }

  // Calls on_member for each member in document order, and this order makes the last match win:
  // {"id":1,"ID":2} ends with 2. With {"id":1,"ID":null} the 1 stays, since the typed readers skip
  // null.
  template <class F>
  void members(const Json& obj, const std::string& what, F&& on_member) {
    if (obj.is_null()) return;
    if (!obj.is_object()) return type_error(obj, what, "object");
    for (auto it = obj.begin(); it != obj.end(); ++it) on_member(it.key(), it.value());
  }

  // Members that match none of the names are ignored, so new ones in the answer do no harm. `a`
  // may be partly filled when a type error is recorded.
  void info(const Json& v, AddonInfo& a) {
    members(v, "data.addons", [&](const std::string& k, const Json& m) {
      auto is = [&](const char* f) { return json_key_matches(k, f); };
      if (is("id")) integer(m, "id", a.id);
      if (is("name")) str(m, "name", a.name);
      if (is("slug_key")) str(m, "slug_key", a.slug_key);
      if (is("version")) str(m, "version", a.version);
      if (is("description")) str(m, "description", a.description);
      if (is("author")) str(m, "author", a.author);
      if (is("license")) str(m, "license", a.license);
      if (is("type")) str(m, "type", a.type);
      if (is("view_type")) str(m, "view_type", a.view_type);
      if (is("component_scope")) str(m, "component_scope", a.component_scope);
      if (is("view_path")) str(m, "view_path", a.view_path);
      if (is("custom_views")) object(m, "custom_views");
      if (is("config")) object(m, "config");
      if (is("scripts")) object(m, "scripts");
      if (is("actions")) object(m, "actions");
      if (is("is_active")) boolean(m, "is_active", a.is_active);
      if (is("install_path")) str(m, "install_path", a.install_path);
      if (is("created_at")) str(m, "created_at", a.created_at);
      if (is("updated_at")) str(m, "updated_at", a.updated_at);
      // Unlike the plain strings, a null here has a meaning of its own: it clears a value set by
      // an earlier spelling of the same key, so the field again reads as not deleted.
      if (is("deleted_at")) {
        if (m.is_null()) {
          a.deleted_at.reset();
        } else {
          std::string s;
          str(m, "deleted_at", s);
          a.deleted_at = s;
        }
      }
    });
  }

  void summary(const Json& v, AddonSummary& s) {
    members(v, "data.summary", [&](const std::string& k, const Json& m) {
      if (json_key_matches(k, "active")) integer(m, "active", s.active);
      if (json_key_matches(k, "inactive")) integer(m, "inactive", s.inactive);
      if (json_key_matches(k, "total")) integer(m, "total", s.total);
      if (json_key_matches(k, "by_type")) {
        if (m.is_null()) {
          s.by_type.clear();
          return;
        }
        // Starts afresh, so a second "by_type" in other letter case replaces the first one's
        // counts and does not add to them.
        s.by_type.clear();
        members(m, "by_type", [&](const std::string& type, const Json& count) {
          // A null count leaves n at 0, and the type is still listed with that 0.
          long long n = 0;
          integer(count, "by_type", n);
          s.by_type.emplace_back(type, n);
        });
      }
    });
  }
};

// Makes 60 hexadecimal characters from 30 bytes, which stays below the 70 that multipart allows
// for a boundary and needs no quoting in the header.
std::string random_boundary() {
  unsigned char raw[30];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    // The boundary only has to be unlikely to appear in the body.
    for (auto& b : raw) b = static_cast<unsigned char>(std::rand());
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    // High half first: the byte 0xA7 becomes "a7".
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace

// A const at namespace scope is private to its source file by default; the extern declaration in
// the header is what lets other files link to this one.
const char* const kNoActiveProfileText =
    "no active profile configured. Please add and set an active profile first:\n"
    "  tandaru profile add <name> <url> <sso-url> <realm> <client-id>\n"
    "  tandaru profile use <name>";

std::string template_archive_url(const Settings& settings) {
  return setting_base(settings, "dist_url") + kTemplatePath;
}

std::string template_console_url(const Settings& settings) {
  return setting_base(settings, "console_url") + kTemplatePath;
}

// The typed defaults decide what absent members mean: without "success" the answer counts as
// failed, and with "data" absent or null the list is empty and the summary all zeros.
Result<AddonResponse> decode_addon_response(const std::string& body) {
  auto doc = parse_first_json_value(body);
  if (!doc) return doc.error();
  AddonResponse r;
  Decoder d;
  d.members(*doc, "response", [&](const std::string& k, const Json& m) {
    if (json_key_matches(k, "success")) d.boolean(m, "success", r.success);
    if (json_key_matches(k, "data")) {
      d.members(m, "data", [&](const std::string& dk, const Json& dm) {
        if (json_key_matches(dk, "addons")) {
          if (dm.is_null()) {
            r.data.addons.clear();
          } else if (!dm.is_array()) {
            d.type_error(dm, "data.addons", "array");
          } else {
            // The array replaces whatever an earlier "addons" spelling stored.
            r.data.addons.clear();
            for (const auto& item : dm) {
              // A new object for each item keeps values from leaking between add-ons. A null item
              // still yields an entry, with every field at its default.
              AddonInfo a;
              d.info(item, a);
              r.data.addons.push_back(std::move(a));
            }
          }
        }
        if (json_key_matches(dk, "summary")) {
          // Resets before reading, so a null summary gives zeros and a repeated one cannot mix its
          // counts with those of the first.
          r.data.summary = {};
          d.summary(dm, r.data.summary);
        }
      });
    }
  });
  // Must come before the result is used: after a type error `r` holds only what could be read.
  if (d.error) return *d.error;
  return r;
}

Result<std::string> prompt_tenant_id(std::ostream& out, std::istream& in) {
  out << "Masukan tenant id: " << std::flush;
  std::string line;
  char c = 0;
  bool newline = false;
  // Reads one character at a time to tell a finished line from one cut off by the end of input:
  // "acme" without a line feed is refused. Input after the line feed stays in the stream for the
  // next reader.
  while (in.get(c)) {
    line += c;
    if (c == '\n') {
      newline = true;
      break;
    }
  }
  if (!newline) {
    Error cause(in.bad() ? "read error" : "EOF");
    return cause.context("failed to read tenant id");
  }
  std::string tenant = text::trim_space(line);
  if (tenant.empty()) return fail("tenant id tidak boleh kosong");
  return tenant;
}

// Keeps the session pointer and references to the settings and both streams, so all four must
// outlive the manager. Only `send` is taken over.
AddonManager::AddonManager(AuthSession* session, const Settings& settings, std::ostream& out, std::istream& in,
                           HttpSend send)
    : m_session(session), m_settings(settings), m_out(out), m_in(in), m_send(std::move(send)) {}

// A null session and a session without a profile end in the same error text.
Result<std::string> AddonManager::get_base_url() const {
  std::optional<std::string> url = m_session != nullptr ? m_session->profile_url() : std::nullopt;
  if (!url) return fail(kNoActiveProfileText);
  return *url + "/api/v1/integration";
}

// Runs first in listing and publishing, so a user who is not logged in gets this message before
// any prompt, file work or request.
Status AddonManager::require_auth() const {
  if (m_session == nullptr || !m_session->logged_in()) {
    return fail("authentication required - run 'tandaru auth login' first");
  }
  return {};
}

// The request is built before the session is asked for a header, so a failing builder never causes
// a token renewal. The header is fetched anew on each call, which is how the second attempt of
// do_authed gets the renewed token.
Result<http::Response> AddonManager::send_with_auth(const RequestBuilder& build) {
  auto req = build();
  if (!req) return req.error().context("failed to create request");
  if (m_session == nullptr) return fail("failed to get auth header: " + std::string(kNoActiveProfileText));
  auto header = m_session->auth_header();
  if (!header) return header.error().context("failed to get auth header");
  auto& headers = req->headers;
  // Header names ignore letter case, so "authorization" in any spelling is removed before the one
  // from the session is added. Only a copy of the name is lowered. The cast to unsigned char is
  // needed because std::tolower is undefined for negative values.
  std::erase_if(headers, [](const auto& h) {
    std::string name = h.first;
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return name == "authorization";
  });
  headers.emplace_back("Authorization", *header);
  return m_send(*req);
}

// Only a 401 leads to a second attempt; transport errors and other statuses go straight back to
// the caller. The second answer is returned whatever it is, so a repeated 401 cannot loop.
Result<http::Response> AddonManager::do_authed(const RequestBuilder& build) {
  auto first = send_with_auth(build);
  if (!first || first->status != 401) return first;
  // m_session cannot be null here: send_with_auth fails without a session, so no 401 could have
  // come back.
  auto renewed = m_session->refresh();
  if (!renewed) {
    return fail("session expired and could not be renewed (" + renewed.error().message() +
                ") - run 'tandaru login' again");
  }
  return send_with_auth(build);
}

Result<AddonList> AddonManager::list_addons(const std::string& tenant_id) {
  if (auto st = require_auth(); !st) return st.error();
  std::string tenant = tenant_id;
  if (text::trim_space(tenant).empty()) {
    auto asked = prompt_tenant_id(m_out, m_in);
    if (!asked) return asked.error();
    tenant = *asked;
  }
  auto base = get_base_url();
  if (!base) return base.error().context("failed to get base URL");
  std::string url = *base + "/addons";
  // The callback holds references to `url` and `tenant`, which works because do_authed is done
  // with it before this method returns.
  auto resp = do_authed([&]() -> Result<http::Request> {
    http::Request req;
    req.method = "GET";
    req.url = url;
    req.headers = {{"Content-Type", "application/json"}, {"x-active-tenant", tenant}};
    return req;
  });
  if (!resp) return resp.error().context("failed to make request");
  if (resp->status != 200) {
    return fail("API error (status " + std::to_string(resp->status) + "): " + text::printable(resp->body));
  }
  auto decoded = decode_addon_response(resp->body);
  if (!decoded) return decoded.error().context("failed to decode response");
  // A 200 is not enough: the body must also say success, and a body without that member ends here
  // too.
  if (!decoded->success) return fail("API request failed");
  return std::move(decoded->data);
}

// The boundary is the same in the content type, head and tail, so the three strings belong
// together and must come from one call. The line break that opens the tail is part of the
// delimiter and not of the archive, whose bytes go between head and tail unchanged.
UploadForm build_upload_form(const std::string& addon_key) {
  UploadForm form;
  std::string boundary = random_boundary();
  form.content_type = "multipart/form-data; boundary=" + boundary;
  form.head = "--" + boundary + "\r\n";
  form.head += "Content-Disposition: form-data; name=\"zipfile\"; filename=\"addon.zip\"\r\n";
  form.head += "Content-Type: application/octet-stream\r\n\r\n";
  form.tail = "\r\n--" + boundary + "\r\n";
  form.tail += "Content-Disposition: form-data; name=\"addonkey\"\r\n\r\n";
  form.tail += addon_key;
  form.tail += "\r\n--" + boundary + "--\r\n";
  return form;
}

// Everything local comes first: validation, key, packing and the manifest check all have to pass
// before the tenant is asked for and anything is sent.
Status AddonManager::publish_addon(const std::string& folder, const std::string& tenant_id) {
  if (auto st = require_auth(); !st) return st;
  m_out << "🔍 Validating addon structure...\n";
  if (auto st = validate_addon(folder); !st) {
    return st.error().context("addon validation failed");
  }
  auto key = get_addon_key(folder);
  if (!key) return key.error().context("failed to get addon key");
  m_out << "✓ Addon key: " << *key << "\n";
  m_out << "📦 Creating addon package...\n";
  std::vector<SkippedItem> skipped;
  auto files = collect_addon_files(folder, &skipped);
  if (!files) return files.error().context("failed to create addon zip");
  // Remembers why index.json was skipped, if it was, so that the refusal below can give the
  // reason.
  std::string manifest_reason;
  for (const auto& item : skipped) {
    m_out << "⚠️  Not packed: " << item.path << " (" << item.reason << ")\n";
    if (item.path == "index.json") manifest_reason = " (" + item.reason + ")";
  }
  // What was validated must be what is uploaded.
  if (std::none_of(files->begin(), files->end(), [](const zip::EntrySpec& e) { return e.name == "index.json"; })) {
    return fail("addon validation failed: index.json would not be packed" + manifest_reason +
                " - the platform would receive the addon without the manifest that was checked");
  }
  auto archive = zip::write_archive(*files);
  if (!archive) return archive.error().context("failed to create addon zip");
  // One MB is 1048576 bytes here, so an archive of 1572864 bytes shows as 1.50 MB.
  m_out << fmt::format("✓ Package created ({:.2f} MB)\n", static_cast<double>(archive->size()) / 1048576.0);
  // A warning only: the listed files stay in the archive and the upload goes on.
  if (auto secrets = secret_looking_entries(*files); !secrets.empty()) {
    std::string names;
    for (const auto& name : secrets) names += (names.empty() ? "" : ", ") + name;
    m_out << "⚠️  The package includes files that look like secrets: " << names
          << " - remove them from the folder if they must not be uploaded\n";
  }
  // Being a Result, it takes either the argument or the prompt's answer, and one check covers
  // both.
  Result<std::string> tenant = tenant_id;
  if (tenant_id.empty()) tenant = prompt_tenant_id(m_out, m_in);
  if (!tenant) return tenant.error();
  m_out << "📤 Uploading addon to server...\n";
  // Built once, outside the callback, so that a repeated attempt keeps the boundary its content
  // type names.
  UploadForm form = build_upload_form(*key);
  auto base = get_base_url();
  if (!base) return base.error().context("failed to get base URL");
  std::string url = *base + "/addons/upload";
  auto resp = do_authed([&]() -> Result<http::Request> {
    http::Request req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Content-Type", form.content_type}, {"x-active-tenant", *tenant}};
    // Every attempt sends the same body, straight from the archive's buffer.
    req.body_pieces = {form.head, *archive, form.tail};
    if (m_progress != nullptr) req.progress = m_progress->callback();
    return req;
  });
  // Comes before the checks of the response, so the progress line is finished after a failed
  // upload as well.
  if (m_progress != nullptr) m_progress->finish();
  if (!resp) return resp.error().context("failed to upload addon");
  if (resp->status == 200 || resp->status == 201) {
    m_out << "✅ Addon published successfully!\n";
    return {};
  }
  return fail("upload failed (status " + std::to_string(resp->status) + "): " + text::printable(resp->body));
}

}  // namespace tandaru::addon
