#include "base/http.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>

#include "base/fs.hpp"
#include "base/text.hpp"

namespace tandaru::http {

// TLS options of the system's side: on Windows the system's certificate
// store is trusted (a ca_file adds its bundle to it); nothing elsewhere,
// where libcurl's own bundle serves.
extern const long kPlatformSslOptions;

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Context {
  const Request* req;
  Response* resp;
  CURL* handle = nullptr;
  bool sink_aborted = false;
  bool too_large = false;
  bool head_called = false;
  bool head_declined = false;
};

// Runs Request::on_head once; false when the caller declined the body.
bool deliver_head(Context* ctx) {
  if (ctx->head_called || !ctx->req->on_head) return !ctx->head_declined;
  ctx->head_called = true;
  curl_easy_getinfo(ctx->handle, CURLINFO_RESPONSE_CODE, &ctx->resp->status);
  bool ok = false;
  try {
    ok = ctx->req->on_head(*ctx->resp);
  } catch (...) {
    ok = false;
  }
  ctx->head_declined = !ok;
  return ok;
}

size_t on_body(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* ctx = static_cast<Context*>(user);
  size_t n = size * nmemb;
  // Bodies of redirects that curl follows never reach this callback, so the
  // first call belongs to the final response.
  if (!deliver_head(ctx)) return 0;
  if (ctx->req->sink) {
    bool ok = false;
    try {
      ok = ctx->req->sink(ptr, n);
    } catch (...) {
      ok = false;
    }
    if (!ok) {
      ctx->sink_aborted = true;
      return 0;
    }
    return n;
  }
  if (n > ctx->req->max_body - std::min(ctx->req->max_body, ctx->resp->body.size())) {
    ctx->too_large = true;
    return 0;
  }
  try {
    ctx->resp->body.append(ptr, n);
  } catch (...) {
    return 0;
  }
  return n;
}

size_t on_header(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* ctx = static_cast<Context*>(user);
  size_t n = size * nmemb;
  try {
    std::string line(ptr, n);
    if (line.starts_with("HTTP/")) {
      ctx->resp->headers.clear();  // a new response after a redirect
      return n;
    }
    auto colon = line.find(':');
    if (colon == std::string::npos) return n;
    std::string name = line.substr(0, colon);
    name = text::ascii_lower(name);
    std::string value = line.substr(colon + 1);
    auto first = value.find_first_not_of(" \t");
    auto last = value.find_last_not_of(" \t\r\n");
    value = first == std::string::npos ? "" : value.substr(first, last - first + 1);
    ctx->resp->headers.emplace(std::move(name), std::move(value));
  } catch (...) {
    return 0;
  }
  return n;
}

std::string verb_for_error(const std::string& method) {
  std::string out = text::ascii_lower(method);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// The body pieces of a request, read in order; curl seeks back to the start
// when it must send the body again (a redirect that keeps the method).
struct PieceReader {
  const std::vector<std::string_view>* pieces;
  size_t index = 0;
  size_t offset = 0;
};

size_t read_pieces(char* buffer, size_t size, size_t nitems, void* user) {
  auto* r = static_cast<PieceReader*>(user);
  size_t room = size * nitems, done = 0;
  while (done < room && r->index < r->pieces->size()) {
    std::string_view piece = (*r->pieces)[r->index];
    size_t n = std::min(room - done, piece.size() - r->offset);
    std::memcpy(buffer + done, piece.data() + r->offset, n);
    done += n;
    r->offset += n;
    if (r->offset == piece.size()) {
      ++r->index;
      r->offset = 0;
    }
  }
  return done;
}

int seek_pieces(void* user, curl_off_t offset, int origin) {
  auto* r = static_cast<PieceReader*>(user);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  auto left = static_cast<uint64_t>(offset);
  r->index = 0;
  while (r->index < r->pieces->size() && left >= (*r->pieces)[r->index].size()) {
    left -= (*r->pieces)[r->index].size();
    ++r->index;
  }
  if (r->index == r->pieces->size() && left != 0) return CURL_SEEKFUNC_FAIL;
  r->offset = static_cast<size_t>(left);
  return CURL_SEEKFUNC_OK;
}

std::string size_text(size_t bytes) {
  constexpr size_t kMiB = size_t{1} << 20;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

// Scheme, host and port of an absolute URL (the port filled in from the
// scheme when absent); nullopt when it cannot be parsed.
std::optional<Origin> origin_of(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  Origin o;
  for (auto [part, field, flags] :
       {std::tuple{CURLUPART_SCHEME, &o.scheme, 0u}, std::tuple{CURLUPART_HOST, &o.host, 0u},
        std::tuple{CURLUPART_PORT, &o.port, unsigned{CURLU_DEFAULT_PORT}}}) {
    char* value = nullptr;
    if (curl_url_get(u.get(), part, &value, flags) != CURLUE_OK) return std::nullopt;
    *field = text::ascii_lower(value);
    curl_free(value);
  }
  return o;
}

constexpr int kMaxRedirects = 10;

// Sets options on one handle and keeps the first that curl refused. The
// value's type is checked against the option's kind when compiling, as curl
// reads it from a variadic argument.
class CurlOptions {
 public:
  explicit CurlOptions(CURL* handle) : m_handle(handle) {}

  template <CURLoption kOption, typename T>
  void set(T value) {
    constexpr int kKind = kOption / 10000 * 10000;
    if constexpr (kKind == CURLOPTTYPE_LONG) {
      static_assert(std::is_same_v<T, long>, "this option takes a long");
    } else if constexpr (kKind == CURLOPTTYPE_OFF_T) {
      static_assert(std::is_same_v<T, curl_off_t>, "this option takes a curl_off_t");
    } else if constexpr (kKind == CURLOPTTYPE_FUNCTIONPOINT) {
      static_assert(std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>,
                    "this option takes a function");
    } else {
      static_assert(std::is_pointer_v<T>, "this option takes a pointer");
    }
    if (m_failed != CURLoption(0)) return;
    m_rc = curl_easy_setopt(m_handle, kOption, value);
    if (m_rc != CURLE_OK) m_failed = kOption;
  }

  // "curl refused option URL: <reason>" for the first refused option.
  std::optional<std::string> refused() const {
    if (m_failed == CURLoption(0)) return std::nullopt;
    const curl_easyoption* info = curl_easy_option_by_id(m_failed);
    std::string name = info != nullptr && info->name != nullptr ? info->name : std::to_string(m_failed);
    return "curl refused option " + name + ": " + curl_easy_strerror(m_rc);
  }

 private:
  CURL* m_handle;
  CURLcode m_rc = CURLE_OK;
  CURLoption m_failed = CURLoption(0);
};

// A count for a long option, capped at what a long holds.
template <typename Rep>
long clamp_long(Rep count) {
  return count > std::numeric_limits<long>::max() ? std::numeric_limits<long>::max() : static_cast<long>(count);
}

int on_progress(void* user, curl_off_t dl_total, curl_off_t dl_now, curl_off_t ul_total, curl_off_t ul_now) {
  auto* ctx = static_cast<Context*>(user);
  const bool upload = !ctx->req->body_pieces.empty() || !ctx->req->body.empty();
  try {
    ctx->req->progress(static_cast<uint64_t>(upload ? ul_now : dl_now),
                       static_cast<uint64_t>(upload ? ul_total : dl_total));
  } catch (...) {
  }
  return 0;
}

// One exchange; `redirect_url` receives where a redirect that curl did not
// follow points.
Result<Response> perform_once(const Request& req, std::string* redirect_url) {
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("curl_easy_init failed");
  CURL* h = curl.get();
  Response resp;
  Context ctx{&req, &resp, h};
  char errbuf[CURL_ERROR_SIZE] = {0};

  // curl refuses an option it cannot honour (a protocol it was built
  // without, a text over its length limit, a value out of range); a request
  // never goes out without one of its options.
  CurlOptions opt(h);
  opt.set<CURLOPT_URL>(req.url.c_str());
  opt.set<CURLOPT_NOSIGNAL>(1L);
  opt.set<CURLOPT_ERRORBUFFER>(errbuf);
  opt.set<CURLOPT_WRITEFUNCTION>(on_body);
  opt.set<CURLOPT_WRITEDATA>(&ctx);
  opt.set<CURLOPT_HEADERFUNCTION>(on_header);
  opt.set<CURLOPT_HEADERDATA>(&ctx);
  opt.set<CURLOPT_PROTOCOLS_STR>("http,https");
  if (req.follow_redirects) {
    opt.set<CURLOPT_FOLLOWLOCATION>(1L);
    opt.set<CURLOPT_MAXREDIRS>(10L);
    bool https = req.url.starts_with("https://");
    opt.set<CURLOPT_REDIR_PROTOCOLS_STR>(https ? "https" : "http,https");
  }
  if (!req.username.empty()) {
    opt.set<CURLOPT_HTTPAUTH>(static_cast<long>(CURLAUTH_BASIC));
    opt.set<CURLOPT_USERNAME>(req.username.c_str());
    opt.set<CURLOPT_PASSWORD>(req.password.c_str());
  }
  if (kPlatformSslOptions != 0) opt.set<CURLOPT_SSL_OPTIONS>(kPlatformSslOptions);
  if (!req.ca_file.empty()) opt.set<CURLOPT_CAINFO>(req.ca_file.c_str());
  if (req.progress) {
    opt.set<CURLOPT_XFERINFOFUNCTION>(on_progress);
    opt.set<CURLOPT_XFERINFODATA>(&ctx);
    opt.set<CURLOPT_NOPROGRESS>(0L);
  }
  if (req.timeout.count() > 0) opt.set<CURLOPT_TIMEOUT_MS>(clamp_long(req.timeout.count()));
  if (req.connect_timeout.count() > 0) {
    opt.set<CURLOPT_CONNECTTIMEOUT_MS>(clamp_long(req.connect_timeout.count()));
  }
  if (req.stall_timeout.count() > 0) {
    // curl counts the stall period in whole seconds.
    auto stall = std::chrono::ceil<std::chrono::seconds>(req.stall_timeout);
    opt.set<CURLOPT_LOW_SPEED_LIMIT>(1L);
    opt.set<CURLOPT_LOW_SPEED_TIME>(clamp_long(stall.count()));
  }

  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  auto add_header = [&headers](const std::string& line) {
    curl_slist* longer = curl_slist_append(headers.get(), line.c_str());
    if (longer == nullptr) return false;
    // curl returns the head it was given, or the first node of a new list.
    if (!headers) headers.reset(longer);
    return true;
  };
  // curl adds "Accept: */*" and "Expect: 100-continue" unless told not to.
  bool headers_ok = add_header("Accept:") && add_header("Expect:");
  for (const auto& [k, v] : req.headers) headers_ok = headers_ok && add_header(fmt::format("{}: {}", k, v));
  if (!headers_ok) return fail(verb_for_error(req.method) + " \"" + req.url + "\": out of memory for headers");
  opt.set<CURLOPT_HTTPHEADER>(headers.get());
  opt.set<CURLOPT_USERAGENT>("tandaru");

  PieceReader pieces{&req.body_pieces};
  if (!req.body_pieces.empty()) {
    curl_off_t total = 0;
    for (auto p : req.body_pieces) total += static_cast<curl_off_t>(p.size());
    opt.set<CURLOPT_POST>(1L);
    opt.set<CURLOPT_POSTFIELDSIZE_LARGE>(total);
    opt.set<CURLOPT_READFUNCTION>(read_pieces);
    opt.set<CURLOPT_READDATA>(&pieces);
    opt.set<CURLOPT_SEEKFUNCTION>(seek_pieces);
    opt.set<CURLOPT_SEEKDATA>(&pieces);
    if (req.method != "POST") opt.set<CURLOPT_CUSTOMREQUEST>(req.method.c_str());
  } else if (req.method == "GET") {
    opt.set<CURLOPT_HTTPGET>(1L);
  } else if (req.method == "HEAD") {
    opt.set<CURLOPT_NOBODY>(1L);
  } else {
    opt.set<CURLOPT_POSTFIELDS>(req.body.data());
    opt.set<CURLOPT_POSTFIELDSIZE_LARGE>(static_cast<curl_off_t>(req.body.size()));
    if (req.method != "POST") opt.set<CURLOPT_CUSTOMREQUEST>(req.method.c_str());
  }
  if (auto refused = opt.refused()) return fail(verb_for_error(req.method) + " \"" + req.url + "\": " + *refused);

  // With the system's store trusted, curl only logs a CA file it cannot
  // load and goes on; without it that is a failure. The request fails the
  // same way either way.
  if ((kPlatformSslOptions & CURLSSLOPT_NATIVE_CA) != 0 && !req.ca_file.empty() && req.url.starts_with("https://")) {
    int fd = fs::open_fd(req.ca_file, O_RDONLY);
    if (fd < 0) {
      return fail(verb_for_error(req.method) + " \"" + req.url + "\": error setting certificate file: " + req.ca_file);
    }
    (void)fs::close_fd(fd);
  }

  CURLcode rc = curl_easy_perform(h);
  if (ctx.head_declined) {
    resp.body.clear();
    return resp;
  }
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] != 0 ? errbuf : curl_easy_strerror(rc);
    if (ctx.sink_aborted) detail = "transfer aborted by receiver";
    if (ctx.too_large) detail = "response body larger than " + size_text(req.max_body);
    return fail(verb_for_error(req.method) + " \"" + req.url + "\": " + detail);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  if (!deliver_head(&ctx)) resp.body.clear();
  if (redirect_url != nullptr) {
    char* target = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target != nullptr) *redirect_url = target;
  }
  return resp;
}

}  // namespace

Result<Response> perform(const Request& req) {
  // A line break in a value would end the header and start another one.
  auto control = [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; };
  for (const auto& [name, value] : req.headers) {
    if (std::any_of(name.begin(), name.end(), control) || std::any_of(value.begin(), value.end(), control)) {
      return fail(verb_for_error(req.method) + " \"" + req.url + "\": the value of header \"" + name +
                  "\" holds a control character and cannot be sent");
    }
  }
  if (!req.follow_redirects || !req.same_origin_redirects_only) return perform_once(req, nullptr);
  // Redirects are followed here, one by one, so that each target can be
  // checked before anything is sent to it.
  Request hop = req;
  hop.follow_redirects = false;
  const auto origin = origin_of(req.url);
  for (int count = 0;; ++count) {
    std::string target;
    auto resp = perform_once(hop, &target);
    if (!resp || !is_redirect(resp->status) || target.empty()) return resp;
    const auto next = origin_of(target);
    if (!origin || !next || !(*next == *origin)) {
      return fail(verb_for_error(req.method) + " \"" + req.url + "\": refused to follow a redirect to another host (" +
                  (next ? next->host + ":" + next->port : std::string("an unreadable address")) + ")");
    }
    if (count == kMaxRedirects) {
      return fail(verb_for_error(req.method) + " \"" + req.url + "\": stopped after " + std::to_string(kMaxRedirects) +
                  " redirects");
    }
    // As browsers do: 307 and 308 repeat the request, the others fetch the
    // target with GET.
    if (resp->status != 307 && resp->status != 308 && hop.method != "HEAD") {
      hop.method = "GET";
      hop.body.clear();
      hop.body_pieces.clear();
      std::erase_if(hop.headers, [](const auto& h) { return text::equal_ignoring_case(h.first, "content-type"); });
    }
    hop.url = target;
  }
}

std::string Response::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

std::string status_text(long status) {
  // clang-format off
  static const std::map<long, const char*> kReasons = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {203, "Non-Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
      {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
      {412, "Precondition Failed"}, {413, "Request Entity Too Large"}, {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Requested Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {422, "Unprocessable Entity"}, {425, "Too Early"}, {426, "Upgrade Required"},
      {428, "Precondition Required"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {507, "Insufficient Storage"}, {511, "Network Authentication Required"}};
  // clang-format on
  auto it = kReasons.find(status);
  std::string code = std::to_string(status);
  return it == kReasons.end() ? code : code + " " + it->second;
}

std::string url_escape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    // Form encoding writes a space as '+'.
    auto enc = [](const std::string& x) {
      std::string e;
      for (char c : x) e += c == ' ' ? std::string("+") : url_escape(std::string(1, c));
      return e;
    };
    out += enc(k) + "=" + enc(v);
  }
  return out;
}

}  // namespace tandaru::http
