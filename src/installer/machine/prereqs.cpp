/*
 * Checks that Docker can be used, signs its client in to the registry, and later reuses that
 * sign-in to ask the registry for the account's e-mail address. The sign-in state is read straight
 * from the Docker client's JSON configuration, which both the login check and the credential
 * lookup parse through one reader. Credentials typed at a prompt are stored in the session
 * options, where the later lookup finds them first. Tool and login problems are returned as
 * errors, while the e-mail lookup only warns and gives an empty string.
 */
#include "installer/machine/prereqs.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/docker.hpp"
#include "base/fs.hpp"
#include "base/http.hpp"
#include "installer/core/session.hpp"

namespace tandaru::installer {

namespace {

using nlohmann::json;

constexpr const char* kDockerDownloadPage = "https://www.docker.com/products/docker-desktop/";
// The account answer is a small JSON record.
constexpr size_t kMaxAccountBody = 1 << 20;

// The parsed client configuration; nullopt when the file does not exist.
Result<std::optional<json>> read_docker_config(const Session& s) {
  auto path = docker_config_path(s);
  if (!path) return path.error();
  std::error_code ec;
  // If the existence test itself fails, for instance on a folder that may not be searched, the
  // code goes on to read_file, so the problem is reported as an error and not mistaken for a
  // missing file.
  if (!std::filesystem::exists(fs::to_path(*path), ec) && !ec) return std::optional<json>();
  auto text = fs::read_file(*path);
  if (!text) return text.error();
  // With exceptions switched off, a syntax error yields a discarded value, which the next line
  // turns into an error.
  json doc = json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail(fmt::format("parse {}: not a JSON object", *path));
  // A null `auths` is let through and later counts as no entries; any other non-object is an error
  // here, so a damaged file is not mistaken for a signed-out client.
  if (doc.contains("auths") && !doc["auths"].is_object() && !doc["auths"].is_null()) {
    return fail(fmt::format("parse {}: \"auths\" is not an object", *path));
  }
  return std::optional<json>(std::move(doc));
}

// `auths.<host>.auth` of the configuration, or empty.
std::string auth_entry(const json& doc, const std::string& host) {
  // The contains test must come first: on a const json, operator[] with a missing key is undefined
  // behaviour, not an insertion.
  if (!doc.contains("auths") || !doc["auths"].is_object()) return "";
  auto it = doc["auths"].find(host);
  if (it == doc["auths"].end() || !it->is_object()) return "";
  auto auth = it->find("auth");
  return auth != it->end() && auth->is_string() ? auth->get<std::string>() : "";
}

// The credential helper for `host`: `credHelpers.<host>`, else `credsStore`.
std::string helper_entry(const json& doc, const std::string& host) {
  // An empty or non-string entry for the host does not end the search; it falls through to
  // `credsStore`.
  if (doc.contains("credHelpers") && doc["credHelpers"].is_object()) {
    auto it = doc["credHelpers"].find(host);
    if (it != doc["credHelpers"].end() && it->is_string() && !it->get<std::string>().empty()) {
      return it->get<std::string>();
    }
  }
  if (doc.contains("credsStore") && doc["credsStore"].is_string()) return doc["credsStore"].get<std::string>();
  return "";
}

// Standard Base64 with padding; nullopt for anything else.
std::optional<std::string> base64_decode(const std::string& in) {
  if (in.empty() || in.size() % 4 != 0) return std::nullopt;
  // EVP_DecodeBlock trims white space around its input by itself, so the alphabet is checked
  // beforehand to keep the decoding strict and the length arithmetic below valid.
  for (char c : in) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=')) return std::nullopt;
  }
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts three bytes for every four characters, padding included, so the padding
  // is taken off afterwards: "YTo=" gives n = 3 and pad = 1, leaving the two bytes "a:". For input
  // made only of "=", find_last_not_of returns npos, the subtraction wraps round to the full
  // length, and the next test rejects it.
  size_t pad = in.size() - in.find_last_not_of('=') - 1;
  if (pad > 2) return std::nullopt;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// `docker-credential-<helper> get` with the host on stdin; its standard
// error is dropped and its answer never shown.
Credentials ask_helper(Session& s, const std::string& helper, const std::string& host) {
  Command cmd;
  cmd.program = "docker-credential-" + helper;
  cmd.args = {"get"};
  cmd.stdin_data = host;
  cmd.out = Stream::kCapture;
  cmd.err = Stream::kNull;
  auto r = s.runner().run(cmd);
  // A helper that is missing, fails or answers with something other than a JSON object gives empty
  // credentials, not an error. One field may also be filled without the other, so callers must
  // test both.
  if (!r || !r->ok()) return {};
  json answer = json::parse(r->out, nullptr, false);
  if (!answer.is_object()) return {};
  Credentials c;
  if (answer.contains("Username") && answer["Username"].is_string()) c.user = answer["Username"].get<std::string>();
  if (answer.contains("Secret") && answer["Secret"].is_string()) c.password = answer["Secret"].get<std::string>();
  return c;
}

}  // namespace

std::string registry_host(const Session& s) { return s.ctx.settings.get("registry"); }

Result<std::string> docker_config_path(const Session& s) {
  // An empty DOCKER_CONFIG is treated as unset.
  if (auto dir = s.ctx.env.lookup("DOCKER_CONFIG"); dir && !dir->empty()) return fs::join(*dir, "config.json");
  auto home = s.ctx.env.home_dir();
  if (!home) return fail("cannot find the home folder: $HOME is not set");
  return fs::join(*home, ".docker/config.json");
}

namespace {

// check_tools without the hint.
Status find_tools(Session& s) {
  // The order matters, as each check relies on the one before. The server version comes from the
  // daemon, so `docker info` tests more than the client; its failure carries kDockerDaemonDown, by
  // which check_tools recognises it and adds the Linux hint.
  if (!find_program(docker::kProgram, s.ctx.env)) {
    return fail(std::string("docker is not installed or not in PATH - install Docker Desktop from ") +
                kDockerDownloadPage);
  }
  if (!docker::run_captured(s.runner(), "", docker::kProgram, {"info", "--format", "{{.ServerVersion}}"}).status) {
    return Error(kDockerDaemonDown).wrap("docker daemon is not running - start Docker Desktop, then run again");
  }
  if (!docker::run_captured(s.runner(), "", docker::kProgram, {"compose", "version"}).status) {
    return fail("docker compose is not available - install or update Docker Desktop");
  }
  return {};
}

}  // namespace

Status check_tools(Session& s) {
  Status st = find_tools(s);
  if (!st && st.error().is(kDockerDaemonDown) && s.seams.platform == Platform::kLinux) {
    s.term.infof(
        "On Linux the Docker daemon is the docker service: start it with \"sudo systemctl start docker\"; if it "
        "runs, your user may not reach it (add the user to the docker group).\n");
  }
  return st;
}

// Calls find_tools and not check_tools, so a mere status check prints no hint. Failing tools give
// false, but an unreadable Docker configuration is still passed on as an error.
Result<bool> prereqs_done(Session& s) {
  if (!find_tools(s)) return false;
  return harbor_logged_in(s);
}

Status setup_prereqs(Session& s) {
  if (Status st = check_tools(s); !st) return st;
  s.term.successf("git, docker daemon, and docker compose are available.\n");
  auto logged_in = harbor_logged_in(s);
  if (!logged_in) return logged_in.error();
  if (!*logged_in) return harbor_login(s);
  s.term.successf("Docker already logged in to {}.\n", registry_host(s));
  return {};
}

// Only the presence of the host's entry is tested; the registry is not contacted, so an expired or
// revoked login still counts as signed in. The result wraps an optional, hence the two tests: an
// error first, then a missing file, which means not signed in.
Result<bool> harbor_logged_in(Session& s) {
  auto doc = read_docker_config(s);
  if (!doc) return doc.error();
  if (!*doc) return false;
  const json& d = **doc;
  return d.contains("auths") && d["auths"].is_object() && d["auths"].contains(registry_host(s));
}

// The answers are written back to the session options, so a second call does not prompt again and
// harbor_credentials can return them without opening the Docker configuration.
Status ensure_harbor_creds(Session& s) {
  Options& o = s.options;
  if (o.harbor_user.empty()) {
    auto user = s.term.prompt_input("Harbor username");
    if (!user) return user.error();
    if (user->empty()) return fail("Harbor username cannot be empty");
    o.harbor_user = *user;
  }
  if (o.harbor_password.empty()) {
    auto password = s.term.prompt_password("Harbor password");
    if (!password) return password.error();
    if (password->empty()) return fail("Harbor password cannot be empty");
    o.harbor_password = *password;
  }
  return {};
}

Status harbor_login(Session& s) {
  if (Status st = ensure_harbor_creds(s); !st) return st;
  // docker writes to the same console, so buffered output is flushed first to keep the lines in
  // order.
  s.term.out().flush();
  return docker::login(s.runner(), registry_host(s), s.options.harbor_user, s.options.harbor_password);
}

Credentials harbor_credentials(Session& s) {
  const Options& o = s.options;
  // The options count only as a pair; a user name without a password is ignored and the
  // configuration is searched instead.
  if (!o.harbor_user.empty() && !o.harbor_password.empty()) return {o.harbor_user, o.harbor_password};
  auto doc = read_docker_config(s);
  if (!doc || !*doc) return {};
  const json& d = **doc;
  const std::string host = registry_host(s);
  if (std::string auth = auth_entry(d, host); !auth.empty()) {
    if (auto decoded = base64_decode(auth)) {
      // Splits at the first colon, so a password may contain colons: "ann:a:b" gives "ann" and
      // "a:b". An entry that does not decode or has no colon is not final, and the credential
      // helper is tried next.
      auto colon = decoded->find(':');
      if (colon != std::string::npos) return {decoded->substr(0, colon), decoded->substr(colon + 1)};
    }
  }
  std::string helper = helper_entry(d, host);
  // A name with a path separator would run a program outside the search path.
  if (helper.empty() || helper.find_first_of("/\\") != std::string::npos) return {};
  return ask_helper(s, helper, host);
}

std::string harbor_user_email(Session& s) {
  const std::string host = registry_host(s);
  Credentials c = harbor_credentials(s);
  if (c.user.empty() || c.password.empty()) {
    s.term.warnf("Could not read the {} credentials - skipping the Keycloak platform owner.\n", host);
    return "";
  }
  http::Request req;
  req.url = "https://" + host + "/api/v2.0/users/current";
  req.username = c.user;
  req.password = c.password;
  req.ca_file = s.ctx.settings.get("ca_file");
  req.timeout = std::chrono::seconds(30);
  std::string body;
  req.sink = [&body](const char* data, size_t n) {
    // The size is tested before appending, so `body` never grows past 1 MiB (1048576 bytes): with
    // 1048000 bytes held, a chunk of 1000 is refused whole.
    if (body.size() + n > kMaxAccountBody) return false;
    body.append(data, n);
    return true;
  };
  auto resp = http::perform(req);
  if (!resp) {
    s.term.warnf("Could not reach {} to read the account email: {}\n", host, resp.error().message());
    return "";
  }
  if (resp->status != 200) {
    s.term.warnf("{} answered HTTP {} for the current account - skipping the Keycloak platform owner.\n", host,
                 http::status_text(resp->status));
    return "";
  }
  json account = json::parse(body, nullptr, false);
  std::string email;
  // A missing or null `email` passes this test and gets the "no email address" warning further
  // down; only a value of another type counts as a malformed record.
  if (account.is_discarded() || !account.is_object() ||
      (account.contains("email") && !account["email"].is_string() && !account["email"].is_null())) {
    s.term.warnf("Could not read the {} account profile: {}\n", host,
                 account.is_discarded() ? "invalid JSON" : "unexpected account record");
    return "";
  }
  if (account.contains("email") && account["email"].is_string()) email = account["email"].get<std::string>();
  if (email.empty()) {
    s.term.warnf("The {} account has no email address - skipping the Keycloak platform owner.\n", host);
    return "";
  }
  return email;
}

}  // namespace tandaru::installer
