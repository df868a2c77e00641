// A fake web browser for sign-in tests, started as $BROWSER with the
// authorization URL as its only argument. By $FAKE_BROWSER_MODE:
//   follow (default)  GET the URL and follow redirects, as a browser would:
//                     the fake identity provider redirects to the callback
//   error             call the callback with error=access_denied
//   nocode            call the callback with only the state
//   wrongstate        call the callback with a code and a different state
//                     (its page goes to $FAKE_BROWSER_PAGE.first), then
//                     follow the URL as in follow mode
// The last page received is written to $FAKE_BROWSER_PAGE when set. Nothing
// is printed on standard output.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/http.hpp"

namespace {

std::string url_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string query_param(const std::string& url, const std::string& name) {
  auto q = url.find('?');
  if (q == std::string::npos) return "";
  std::string query = url.substr(q + 1);
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t end = query.find('&', pos);
    std::string pair = query.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) return eq == std::string::npos ? "" : url_decode(pair.substr(eq + 1));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "browser_follow: expected exactly one URL\n");
    return 2;
  }
  const std::string url = argv[1];
  const char* mode_env = std::getenv("FAKE_BROWSER_MODE");
  const std::string mode = mode_env != nullptr ? mode_env : "follow";
  const std::string redirect = query_param(url, "redirect_uri");
  const std::string state = tandaru::http::url_escape(query_param(url, "state"));
  std::string target;
  if (mode == "follow") {
    target = url;
  } else if (mode == "error") {
    target = redirect + "?error=access_denied&state=" + state;
  } else if (mode == "nocode") {
    target = redirect + "?state=" + state;
  } else if (mode == "wrongstate") {
    tandaru::http::Request forged;
    forged.url = redirect + "?code=stolen-code&state=not-the-right-state";
    forged.timeout = std::chrono::seconds(20);
    auto answer = tandaru::http::perform(forged);
    const char* page = std::getenv("FAKE_BROWSER_PAGE");
    if (answer && page != nullptr) std::ofstream(std::string(page) + ".first") << answer->body;
    target = url;
  } else {
    std::fprintf(stderr, "browser_follow: unknown mode %s\n", mode.c_str());
    return 2;
  }
  tandaru::http::Request req;
  req.url = target;
  req.timeout = std::chrono::seconds(20);
  auto resp = tandaru::http::perform(req);
  if (!resp) {
    std::fprintf(stderr, "browser_follow: %s\n", resp.error().message().c_str());
    return 1;
  }
  if (const char* page = std::getenv("FAKE_BROWSER_PAGE")) std::ofstream(page) << resp->body;
  return 0;
}
