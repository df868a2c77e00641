// A scripted browser for sign-in round trips against the test identity
// provider (tests/idp). It keeps cookies like a browser and follows redirects.
//
//   idp_browser <url>
//     What the tool runs as $BROWSER: returns at once with status 0 and, in a
//     detached child, opens <url> and follows the redirects (identity
//     provider, its sign-in steps, finally the tool's loopback callback).
//   idp_browser --device <verification-url> <user-code> [--deny]
//     Acts as the user of a device sign-in: opens the verification page,
//     submits the user code, then confirms (or, with --deny, aborts) and
//     follows the provider's redirects. Runs in the foreground, prints the
//     title of the last page and exits 0 when it was answered with status 200.
//
// When $IDP_BROWSER_LOG is set, each visit appends one JSON line to that file:
// {"url":..., "final_url":..., "status":..., "error":...}.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Page {
  long status = 0;
  std::string url;  // after redirects
  std::string body;
  std::string error;  // transport failure, empty on success
};

// An option curl refuses ends the program: a visit without it would test
// something else.
void check(CURLcode rc, const char* option) {
  if (rc == CURLE_OK) return;
  std::cerr << "idp_browser: curl refused " << option << ": " << curl_easy_strerror(rc) << "\n";
  std::exit(2);
}

size_t append_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// One browser session: a single curl handle, so cookies persist between
// requests the way they do in a browser tab.
class Browser {
 public:
  Browser() : m_curl(curl_easy_init()) {
    if (m_curl == nullptr) {
      std::cerr << "idp_browser: curl_easy_init failed\n";
      std::exit(2);
    }
    check(curl_easy_setopt(m_curl, CURLOPT_COOKIEFILE, ""), "CURLOPT_COOKIEFILE");  // in-memory cookie jar
    check(curl_easy_setopt(m_curl, CURLOPT_FOLLOWLOCATION, 1L), "CURLOPT_FOLLOWLOCATION");
    check(curl_easy_setopt(m_curl, CURLOPT_MAXREDIRS, 20L), "CURLOPT_MAXREDIRS");
    check(curl_easy_setopt(m_curl, CURLOPT_TIMEOUT, 30L), "CURLOPT_TIMEOUT");
    check(curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, append_body), "CURLOPT_WRITEFUNCTION");
    check(curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L), "CURLOPT_NOSIGNAL");
  }
  ~Browser() { curl_easy_cleanup(m_curl); }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  Page get(const std::string& url) {
    check(curl_easy_setopt(m_curl, CURLOPT_HTTPGET, 1L), "CURLOPT_HTTPGET");
    return perform(url);
  }

  Page post_form(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string body;
    for (const auto& [name, value] : fields) {
      if (!body.empty()) body += '&';
      body += escape(name) + "=" + escape(value);
    }
    check(curl_easy_setopt(m_curl, CURLOPT_POST, 1L), "CURLOPT_POST");
    check(curl_easy_setopt(m_curl, CURLOPT_COPYPOSTFIELDS, body.c_str()), "CURLOPT_COPYPOSTFIELDS");
    return perform(url);
  }

 private:
  std::string escape(const std::string& s) {
    char* out = curl_easy_escape(m_curl, s.c_str(), static_cast<int>(s.size()));
    std::string r = out ? out : "";
    curl_free(out);
    return r;
  }

  Page perform(const std::string& url) {
    Page page;
    check(curl_easy_setopt(m_curl, CURLOPT_URL, url.c_str()), "CURLOPT_URL");
    check(curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, &page.body), "CURLOPT_WRITEDATA");
    CURLcode rc = curl_easy_perform(m_curl);
    if (rc != CURLE_OK) page.error = curl_easy_strerror(rc);
    curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &page.status);
    char* effective = nullptr;
    curl_easy_getinfo(m_curl, CURLINFO_EFFECTIVE_URL, &effective);
    page.url = effective ? effective : url;
    log_visit(url, page);
    return page;
  }

  static void log_visit(const std::string& url, const Page& page) {
    const char* log = std::getenv("IDP_BROWSER_LOG");
    if (!log || !*log) return;
    nlohmann::json line = {{"url", url}, {"final_url", page.url}, {"status", page.status}, {"error", page.error}};
    std::ofstream(log, std::ios::app) << line.dump() << '\n';
  }

  CURL* m_curl;
};

std::optional<std::string> capture(const std::string& html, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(html, m, std::regex(pattern))) return std::nullopt;
  return m[1].str();
}

struct Form {
  std::string action;
  std::string xsrf;
};

// The provider's device pages carry one form with an action and a hidden
// anti-forgery field.
std::optional<Form> find_form(const Page& page) {
  auto action = capture(page.body, R"re(<form[^>]*action="([^"]+)")re");
  auto xsrf = capture(page.body, R"re(name="xsrf" value="([^"]*)")re");
  if (!action || !xsrf) return std::nullopt;
  if (action->rfind('/', 0) == 0) {  // path only: same origin as the page
    auto origin_end = page.url.find('/', page.url.find("://") + 3);
    *action = page.url.substr(0, origin_end) + *action;
  }
  return Form{*action, *xsrf};
}

int fail(const std::string& what, const Page& page) {
  std::cerr << "idp_browser: " << what << " (url " << page.url << ", status " << page.status;
  if (!page.error.empty()) std::cerr << ", " << page.error;
  std::cerr << ")\n" << page.body << "\n";
  return 1;
}

int approve_device(const std::string& verification_url, const std::string& user_code, bool deny) {
  Browser browser;
  Page entry = browser.get(verification_url);
  auto entry_form = find_form(entry);
  if (entry.status != 200 || !entry_form) return fail("no user code form", entry);

  Page confirm = browser.post_form(entry_form->action, {{"xsrf", entry_form->xsrf}, {"user_code", user_code}});
  auto confirm_form = find_form(confirm);
  if (confirm.status != 200 || !confirm_form || confirm.body.find("op.deviceConfirmForm") == std::string::npos) {
    return fail("user code not accepted", confirm);
  }

  Page done =
      browser.post_form(confirm_form->action,
                        {{"xsrf", confirm_form->xsrf}, {"user_code", user_code}, {deny ? "abort" : "confirm", "yes"}});
  // An approval ends on a page without the code entry form; an abort ends
  // back on that form with the provider's message.
  bool back_at_entry = done.body.find("op.deviceInputForm") != std::string::npos;
  if (done.status != 200 || back_at_entry != deny) return fail("sign-in not completed", done);
  std::cout << capture(done.body, R"re(<title>([^<]*)</title>)re").value_or("") << "\n";
  return 0;
}

// Detaches from the caller: the caller gets status 0 at once and none of its
// pipes stay open in the child that does the visit.
int open_in_background(const std::string& url) {
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid > 0) return 0;
  setsid();
  int devnull = open("/dev/null", O_RDWR);
  if (devnull >= 0) {
    dup2(devnull, STDIN_FILENO);
    dup2(devnull, STDOUT_FILENO);
    dup2(devnull, STDERR_FILENO);
    if (devnull > STDERR_FILENO) close(devnull);
  }
  Browser browser;
  browser.get(url);
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::vector<std::string> args(argv + 1, argv + argc);
  int rc = 2;
  if (args.size() == 1 && args[0].rfind("--", 0) != 0) {
    rc = open_in_background(args[0]);
  } else if ((args.size() == 3 || (args.size() == 4 && args[3] == "--deny")) && args[0] == "--device") {
    rc = approve_device(args[1], args[2], args.size() == 4);
  } else {
    std::cerr << "usage: idp_browser <url>\n"
                 "       idp_browser --device <verification-url> <user-code> [--deny]\n";
  }
  curl_global_cleanup();
  return rc;
}
