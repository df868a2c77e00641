// `tandaru addon`: the words after the command arrive unparsed; a profile name
// may stand before the sub-command, and each sub-command prints its own help.
#include <fmt/format.h>

#include "addon/addon_manager.hpp"
#include "auth/auth_manager.hpp"
#include "cli/addon_dispatch.hpp"
#include "cli/commands.hpp"
#include "profile/profile_manager.hpp"

namespace tandaru::cli {

namespace {

// The addon client's view of the session keeper.
class AuthManagerSession : public addon::AuthSession {
 public:
  // Keeps a reference only, so the AuthManager must outlive this object.
  explicit AuthManagerSession(auth::AuthManager& auth) : m_auth(auth) {}
  std::optional<std::string> profile_url() const override {
    if (!m_auth.bound_profile()) return std::nullopt;
    return m_auth.bound_profile()->url;
  }
  bool logged_in() const override { return m_auth.is_logged_in(); }
  Result<std::string> auth_header() override { return m_auth.get_auth_header(); }
  // Reports just success or failure: the renewed token is dropped here, and the header is asked
  // for separately through auth_header().
  Status refresh() override {
    auto token = m_auth.refresh_session();
    if (!token) return token.error();
    return {};
  }

 private:
  auth::AuthManager& m_auth;
};

// Binds the profile and session and runs one sub-command.
class AuthAddonBackend : public AddonBackend {
 public:
  explicit AuthAddonBackend(AppContext& ctx) : m_ctx(ctx) {}

  // The store is read anew on each call. A missing state folder and an unreadable store both give
  // an empty list, which makes the dispatcher take the first word as a sub-command.
  std::vector<std::string> profile_names() override {
    auto dir = profile::state_dir(m_ctx.env);
    if (!dir) return {};
    auto profiles = profile::ProfileManager(*dir).load_profiles();
    if (!profiles) return {};
    std::vector<std::string> names;
    for (const auto& p : *profiles) names.push_back(p.name);
    return names;
  }

  // An empty name selects the active profile. Having no active profile is not an error here: the
  // result comes back with present still false, and the dispatcher reports it. When creating the
  // manager fails, m_auth and m_session stay as they were.
  Result<BoundProfile> bind(const std::string& name) override {
    auto manager =
        name.empty() ? auth::AuthManager::create(m_ctx) : auth::AuthManager::create_with_profile(m_ctx, name);
    if (!manager) return manager.error();
    m_auth.emplace(std::move(*manager));
    // Must follow the emplace of m_auth, since the session refers to the manager stored there.
    m_session.emplace(*m_auth);
    BoundProfile bound;
    if (m_auth->bound_profile()) {
      bound.name = m_auth->bound_profile()->name;
      bound.url = m_auth->bound_profile()->url;
      bound.present = true;
    }
    // A renewable session counts as logged in, so the user is not sent to log in again while a
    // refresh can still do.
    bound.logged_in = m_auth->session_state() == auth::SessionState::kValid ||
                      m_auth->session_state() == auth::SessionState::kRenewable;
    return bound;
  }

  addon::AuthSession* session() override { return m_session ? &*m_session : nullptr; }

 private:
  AppContext& m_ctx;
  // Declared before m_session, so it is destroyed after the session that refers to it.
  std::optional<auth::AuthManager> m_auth;
  std::optional<AuthManagerSession> m_session;
};

}  // namespace

std::unique_ptr<Command> make_addon_command() {
  auto addon = std::make_unique<Command>(
      "addon", "Manage Tandaru addons with profile support",
      "Manage Tandaru addons including listing and publishing with support for multiple profiles.");
  addon->raw_args = true;
  addon->handler = [](Invocation& inv) {
    // The backend lives for one invocation, and the session pointer it hands out ends with it.
    AuthAddonBackend backend(inv.ctx);
    return run_addon_command(inv.ctx, backend, inv.args);
  };
  return addon;
}

}  // namespace tandaru::cli
