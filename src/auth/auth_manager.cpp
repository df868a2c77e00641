/*
 * Binds an AuthManager to at most one profile, derives the identity provider's endpoints from it
 * and posts forms there. create_with_profile builds on create and replaces the active profile when
 * a name is given. Without a profile the endpoints are empty strings, so callers check
 * requires_profile before using them. exchange_token adds status checking and token decoding on
 * top of post_form.
 */
#include "auth/auth_manager.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/fs.hpp"
#include "base/http.hpp"
#include "base/text.hpp"

namespace tandaru::auth {

// config_dir is copied before it is moved from, which relies on m_config_dir being declared ahead
// of m_profiles. The context is kept as a pointer and must outlive the manager.
AuthManager::AuthManager(AppContext& ctx, std::string config_dir)
    : m_ctx(&ctx), m_config_dir(config_dir), m_profiles(std::move(config_dir)) {}

Result<AuthManager> AuthManager::create(AppContext& ctx) {
  auto dir = profile::state_dir(ctx.env);
  if (!dir) return Error(kHomeUnknown).wrap("Cannot get user home directory: " + Env::home_unknown_reason());
  // The authentication layer creates the state folder 0700 when it comes first.
  (void)fs::make_dirs(*dir, 0700);
  AuthManager manager(ctx, *dir);
  // A failed lookup is not an error here: m_profile stays empty and requires_profile reports it
  // later.
  if (auto active = manager.m_profiles.get_active_profile()) manager.m_profile = std::move(*active);
  return manager;
}

Result<AuthManager> AuthManager::create_with_profile(AppContext& ctx, const std::string& name) {
  auto manager = create(ctx);
  if (!manager) return manager;
  if (!name.empty()) {
    auto found = manager->m_profiles.get_profile(name);
    if (!found) return fail(fmt::format("profile '{}' not found: {}", name, found.error().message()));
    manager->m_profile = std::move(*found);
  }
  // Reached without a profile only when name is empty, since a failed named lookup has already
  // returned.
  if (!manager->m_profile) return fail("no profile specified and no active profile found");
  return manager;
}

Status AuthManager::requires_profile() const {
  if (m_profile) return {};
  return fail(
      "no active profile configured. Please add and set an active profile first:\n"
      "  tandaru profile add <name> <url> <sso-url> <realm> <client-id>\n"
      "  tandaru profile use <name>");
}

std::string AuthManager::profile_name() const { return m_profile ? m_profile->name : "<profile>"; }

// tail goes in unescaped, so "auth/device" keeps its slash as two path segments.
std::string AuthManager::openid_endpoint(const char* tail) const {
  if (!m_profile) return "";
  // The realm is one path segment, whatever it holds.
  return fmt::format("{}/realms/{}/protocol/openid-connect/{}", m_profile->sso_url, http::url_escape(m_profile->realm),
                     tail);
}

std::string AuthManager::token_endpoint() const { return openid_endpoint("token"); }
std::string AuthManager::authorization_endpoint() const { return openid_endpoint("auth"); }
std::string AuthManager::device_endpoint() const { return openid_endpoint("auth/device"); }

std::string AuthManager::client_secret() const { return m_ctx->settings.get("client_secret"); }

Result<http::Response> AuthManager::post_form(const std::string& url, FormFields fields) const {
  // Only names are compared and the sort is stable, so repeated names keep the caller's order:
  // scope=b, code=x, scope=a becomes code=x, scope=b, scope=a.
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = http::form_encode(fields);
  req.timeout = m_timing.request_timeout;
  // The form carries the client secret, codes or tokens: never to another host.
  req.same_origin_redirects_only = true;
  return http::perform(req);
}

Result<Token> AuthManager::exchange_token(const std::string& url, FormFields fields) const {
  auto resp = post_form(url, std::move(fields));
  if (!resp) return resp.error();
  if (resp->status != 200) {
    // The response body must stay in this message: BrowserSignin::exchange_code_for_token searches
    // it for "redirect_uri" to decide whether to retry without that field.
    return fail(fmt::format("token exchange failed (status {}): {}", resp->status, text::printable(resp->body)));
  }
  auto token = decode_token(resp->body);
  if (!token) return token.error().context("failed to parse token response");
  return token;
}

}  // namespace tandaru::auth
