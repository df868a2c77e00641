#pragma once
// The platform's integration API client for addons: listing, publishing and
// scaffolding. Every platform request carries the bearer token of the bound
// profile; a 401 renews the session once and sends the request again.
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/http.hpp"
#include "base/progress.hpp"
#include "base/settings.hpp"

namespace tandaru::addon {

// What the addon client needs from the session keeper of one profile.
class AuthSession {
 public:
  virtual ~AuthSession() = default;
  // The bound profile's platform URL; nullopt when no profile is bound.
  virtual std::optional<std::string> profile_url() const = 0;
  // The access token is valid, or renewable with the refresh token.
  virtual bool logged_in() const = 0;
  // "Bearer <token>", renewing an expired access token first when it can.
  virtual Result<std::string> auth_header() = 0;
  // Exchanges the refresh token for new tokens and stores them.
  virtual Status refresh() = 0;
};

// Sends one request. The default is the libcurl client with no overall
// time-out.
using HttpSend = std::function<Result<http::Response>(const http::Request&)>;
// Builds a fresh, complete request (all headers but Authorization).
using RequestBuilder = std::function<Result<http::Request>()>;

struct AddonSummary {
  long long active = 0;
  long long inactive = 0;
  long long total = 0;
  std::vector<std::pair<std::string, long long>> by_type;  // in the order received
};

struct AddonInfo {
  long long id = 0;
  std::string name;
  std::string slug_key;
  std::string version;
  std::string description;
  std::string author;
  std::string license;
  std::string type;
  std::string view_type;
  std::string component_scope;
  std::string view_path;
  bool is_active = false;
  std::string install_path;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> deleted_at;
};

struct AddonList {
  std::vector<AddonInfo> addons;
  AddonSummary summary;
};

// Decodes the list endpoint's answer (first JSON value of the body).
// Errors are the JSON reader's; success false is not checked here.
struct AddonResponse {
  AddonList data;
  bool success = false;
};
Result<AddonResponse> decode_addon_response(const std::string& body);

// Prints "Masukan tenant id: " and reads one line. End of input before a line
// feed is an error; the answer is trimmed and must not be empty.
Result<std::string> prompt_tenant_id(std::ostream& out, std::istream& in);

// The three-line error of a command run without a bound profile.
extern const char* const kNoActiveProfileText;

// The template archive below the distribution site (dist_url) and the same
// path on the object storage's web console (console_url).
std::string template_archive_url(const Settings& settings);
std::string template_console_url(const Settings& settings);

// An archive entry that was refused or skipped during extraction.
struct ExtractNotice {
  std::string name;
  std::string reason;
};

class AddonManager {
 public:
  // `session` may be null for scaffolding, which needs no profile.
  AddonManager(AuthSession* session, const Settings& settings, std::ostream& out, std::istream& in,
               HttpSend send = http::perform);

  // The line that shows the template download and the upload; none when null.
  void set_progress(ProgressLine* line) { m_progress = line; }

  // ---- API client ----
  // The profile URL as stored plus "/api/v1/integration".
  Result<std::string> get_base_url() const;
  Status require_auth() const;
  // Builds, adds Authorization, sends.
  Result<http::Response> send_with_auth(const RequestBuilder& build);
  // send_with_auth, and after a 401 one renewal and one more attempt.
  Result<http::Response> do_authed(const RequestBuilder& build);
  // An empty or blank tenant id is asked for.
  Result<AddonList> list_addons(const std::string& tenant_id);

  // ---- publishing ----
  // An empty tenant id is asked for once the package is built.
  Status publish_addon(const std::string& folder, const std::string& tenant_id = "");

  // ---- scaffolding ----
  // A folder the command created itself goes again when the download fails.
  Status init_addon(const std::string& folder);
  // The folder must be missing (then it is made, with missing parents,
  // listed in `created` outermost first) or an empty folder.
  Status validate_init_path(const std::string& folder, std::vector<std::string>* created = nullptr) const;
  Result<std::string> download_template_archive();
  // Unpacks into `folder`, dropping a single common top folder. Entries that
  // would land outside the folder stop the extraction; symbolic links are
  // skipped and reported in `skipped`.
  Status extract_archive(std::string archive, const std::string& folder, std::vector<ExtractNotice>* skipped);

 private:
  AuthSession* m_session;
  const Settings& m_settings;
  std::ostream& m_out;
  std::istream& m_in;
  HttpSend m_send;
  ProgressLine* m_progress = nullptr;
};

// The multipart/form-data body of an upload: the archive as "zipfile"
// ("addon.zip", application/octet-stream), then the "addonkey" field. The body
// is `head`, the archive bytes, then `tail`, so the archive is sent from its
// own buffer.
struct UploadForm {
  std::string content_type;  // "multipart/form-data; boundary=..."
  std::string head;
  std::string tail;
};
UploadForm build_upload_form(const std::string& addon_key);

}  // namespace tandaru::addon
