/*
 * Implements the `profile` command group, which adds, lists, removes, activates, shows and edits
 * the stored connection profiles. make_profile_command builds the group and ties each subcommand
 * to its handler. A handler opens a ProfileManager on the state folder, calls it, and turns a
 * failed result into a message and exit status 1. The handlers share no memory, so what one
 * command changes reaches the next one through the store. add and edit check the URLs before
 * writing and clear a stale session only after the store has accepted the change. list and show
 * settle the output format first, because it decides which stream their error messages use.
 */
#include <fmt/format.h>

#include <optional>
#include <utility>

#include "auth/auth_manager.hpp"
#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "profile/profile_manager.hpp"

namespace tandaru::cli {

namespace {

using profile::Profile;
using profile::ProfileManager;

// One profile in `profile list|show -o json`.
nlohmann::ordered_json profile_json(const Profile& p) {
  // ordered_json keeps the keys in the order written here. The help texts of list and show name
  // the same six keys, so a key added or renamed here has to be changed there too.
  return {{"name", p.name},           {"url", p.url},      {"sso_url", p.sso_url}, {"realm", p.realm},
          {"client_id", p.client_id}, {"active", p.active}};
}

// The store in the user's state folder; an unknown home folder ends the
// command (nullopt after the message).
std::optional<ProfileManager> open_store(Invocation& inv) {
  auto dir = profile::state_dir(inv.ctx.env);
  if (!dir) {
    *inv.ctx.err << "Failed to get user home directory: " << Env::home_unknown_reason() << "\n";
    return std::nullopt;
  }
  // Returned by value: a handler owns its store for the length of one command.
  return ProfileManager(*dir);
}

// Shared by remove, use, show and edit, which take the name of an existing profile. add takes a
// new name, so it has no completion.
std::vector<std::string> complete_profile_names(AppContext& ctx) { return profile::profile_names(ctx.env); }

// Used by edit both for the unchanged values and for the result of an update; the caller prints
// the heading line first.
void print_values(std::ostream& out, const Profile& p) {
  out << fmt::format("   URL: {}\n   SSO URL: {}\n   Realm: {}\n   Client ID: {}\n", p.url, p.sso_url, p.realm,
                     p.client_id);
}

// The URL checks of add and edit: a value that is no absolute http(s) URL is
// refused; a trailing "/" is kept but warned about, since every endpoint
// formed below it then holds "//". Empty values (not given) pass.
bool check_urls(std::ostream& out, const std::string& url, const std::string& sso_url) {
  // The pairs hold pointers, so the strings are not copied. Class template argument deduction
  // turns both labels into const char*, which gives the two pairs one type despite the different
  // label lengths; the braces need that to form a list. The first bad value ends the check, so
  // with two bad URLs just the one labelled "URL" is reported.
  for (auto [label, value] : {std::pair{"URL", &url}, std::pair{"SSO URL", &sso_url}}) {
    // edit passes an empty string for a flag that was not given; add has already refused empty
    // arguments before it gets here.
    if (value->empty()) continue;
    if (auto st = profile::validate_profile_url(label, *value); !st) {
      out << "❌ " << st.error().message() << "\n";
      return false;
    }
  }
  return true;
}

// Called only after the store has accepted the values, as it never refuses anything. An empty
// value does not end in "/", so a flag left out of edit gives no warning.
void warn_trailing_slashes(std::ostream& out, const std::string& url, const std::string& sso_url) {
  for (auto [label, value] : {std::pair{"URL", &url}, std::pair{"SSO URL", &sso_url}}) {
    if (value->ends_with('/')) {
      out << fmt::format(
          "⚠️  The {} ends with \"/\", so requests go to paths with \"//\" that the server may not "
          "find; remove the trailing \"/\" if they fail\n",
          label);
    }
  }
}

// A session belongs to the connection it was issued for: when a profile
// comes (back) under a name whose token file exists, or its connection
// values change, the stored tokens go.
void clear_session(Invocation& inv, const ProfileManager& store, const std::string& name) {
  std::ostream& out = *inv.ctx.out;
  // Three outcomes are told apart: an error gives a warning, true gives the "Cleared" line, and
  // false prints nothing. The function returns nothing to its caller, so a session that could not
  // be cleared does not change the exit status of add or edit.
  auto cleared = auth::discard_session(store.config_dir(), name);
  if (!cleared) {
    out << fmt::format("⚠️  Could not clear the stored session of profile '{}': {}\n", name,
                       cleared.error().message());
  } else if (*cleared) {
    out << fmt::format("🔑 Cleared the stored session of profile '{}' (its connection changed).\n", name);
  }
}

// Entry i belongs to inv.args[i] of `profile add`. Another argument needs an entry here, a higher
// bound in the loop of add_handler and a higher count in the ArgsRule of the command.
constexpr const char* kEmptyArgumentMessages[] = {"❌ Profile name cannot be empty", "❌ URL cannot be empty",
                                                  "❌ SSO URL cannot be empty", "❌ Realm cannot be empty",
                                                  "❌ Client ID cannot be empty"};

// All checks of the input come before the store is changed: empty arguments, then the name, then
// the URLs. The slash warning and the clearing of the session wait until add_profile has
// succeeded, so a refused profile leaves stored tokens alone.
int add_handler(Invocation& inv) {
  std::ostream& out = *inv.ctx.out;
  // The argument rule guarantees five arguments, but one of them may still be an empty string. The
  // first such one is reported: with an empty second argument the loop stops at i = 1 and prints
  // "URL cannot be empty".
  for (size_t i = 0; i < 5; ++i) {
    if (inv.args[i].empty()) {
      out << kEmptyArgumentMessages[i] << "\n";
      return 1;
    }
  }
  const std::string& name = inv.args[0];
  auto store = open_store(inv);
  if (!store) return 1;
  if (auto st = profile::validate_profile_name(name); !st) {
    out << "❌ " << st.error().message() << "\n";
    return 1;
  }
  if (!check_urls(out, inv.args[1], inv.args[2])) return 1;
  if (auto st = store->add_profile(name, inv.args[1], inv.args[2], inv.args[3], inv.args[4]); !st) {
    out << fmt::format("❌ Failed to add profile: {}\n", st.error().message());
    return 1;
  }
  out << fmt::format("✅ Profile '{}' added successfully!\n", name);
  warn_trailing_slashes(out, inv.args[1], inv.args[2]);
  clear_session(inv, *store, name);
  // Reads the store back: a size of 1 means the profile just added is the sole one. If this read
  // fails only the hint is lost, since the profile is already saved and the command still ends
  // with 0.
  if (auto profiles = store->load_profiles(); profiles && profiles->size() == 1) {
    out << fmt::format("🎯 '{}' is now the active profile (first profile added)\n", name);
  }
  return 0;
}

int list_handler(Invocation& inv) {
  // An unknown value has already been reported by output_format, so the handler just returns the
  // status.
  auto format = output_format(inv);
  if (!format) return 1;
  const bool json = *format == OutputFormat::kJson;
  std::ostream& out = *inv.ctx.out;
  auto store = open_store(inv);
  if (!store) return 1;
  auto profiles = store->load_profiles();
  // In JSON mode this message goes to standard error, so a script that parses standard output does
  // not meet text where it expects the document.
  if (!profiles) {
    (json ? *inv.ctx.err : out) << fmt::format("❌ Failed to list profiles: {}\n", profiles.error().message());
    return 1;
  }
  // Comes before the test for an empty list, so with no profiles a script gets an empty "profiles"
  // array instead of the hint text.
  if (json) {
    // Made an array explicitly: a default-constructed JSON value is null and would be printed as
    // null if the loop added nothing.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& p : *profiles) list.push_back(profile_json(p));
    print_json(out, {{"profiles", std::move(list)}});
    return 0;
  }
  if (profiles->empty()) {
    out << "📝 No profiles configured yet.\n"
        << "💡 Add a profile with: tandaru profile add <name> <url> <sso-url> <realm> <client-id>\n";
    return 0;
  }
  out << fmt::format("📋 Configured profiles ({}):\n\n", profiles->size());
  for (const auto& p : *profiles) {
    out << fmt::format("🏷️  {}{}\n", p.name, p.active ? " (active)" : "");
    out << fmt::format("   URL: {}\n   SSO: {}\n   Realm: {}\n   Client ID: {}\n\n", p.url, p.sso_url, p.realm,
                       p.client_id);
  }
  return 0;
}

// A failed lookup is answered with "not found" before remove_profile is called. A failure of the
// removal itself is reported with the reason the store gives.
int remove_handler(Invocation& inv) {
  std::ostream& out = *inv.ctx.out;
  const std::string& name = inv.args[0];
  auto store = open_store(inv);
  if (!store) return 1;
  if (!store->get_profile(name)) {
    out << fmt::format("❌ Profile '{}' not found\n", name);
    return 1;
  }
  if (auto st = store->remove_profile(name); !st) {
    out << fmt::format("❌ Failed to remove profile: {}\n", st.error().message());
    return 1;
  }
  out << fmt::format("✅ Profile '{}' removed successfully!\n", name);
  return 0;
}

// There is no lookup first: set_active_profile decides whether the name can be used, and its error
// text is passed on.
int use_handler(Invocation& inv) {
  std::ostream& out = *inv.ctx.out;
  const std::string& name = inv.args[0];
  auto store = open_store(inv);
  if (!store) return 1;
  if (auto st = store->set_active_profile(name); !st) {
    out << fmt::format("❌ Failed to set active profile: {}\n", st.error().message());
    return 1;
  }
  out << fmt::format("✅ Profile '{}' is now active!\n", name);
  return 0;
}

int show_handler(Invocation& inv) {
  auto format = output_format(inv);
  if (!format) return 1;
  const bool json = *format == OutputFormat::kJson;
  std::ostream& out = *inv.ctx.out;
  // Chosen once, so the failure branch below serves both modes without asking for the format
  // again.
  std::ostream& messages = json ? *inv.ctx.err : out;
  auto store = open_store(inv);
  if (!store) return 1;
  // Both calls give the same result type, so a missing active profile and an unknown name share
  // one error branch.
  Result<Profile> found = inv.args.empty() ? store->get_active_profile() : store->get_profile(inv.args[0]);
  if (!found) {
    messages << "❌ " << found.error().message() << "\n";
    // The hint fits only a call without a name; when a name was given, choosing an active profile
    // would not make it exist.
    if (inv.args.empty()) messages << "💡 Set a profile as active with: tandaru profile use <name>\n";
    return 1;
  }
  if (json) {
    print_json(out, profile_json(*found));
    return 0;
  }
  // The text form leaves out the realm and the client ID, which the JSON document carries.
  out << fmt::format("🏷️  Profile: {}{}\n🔗 URL: {}\n🔐 SSO URL: {}\n", found->name,
                     found->active ? " (active)" : "", found->url, found->sso_url);
  return 0;
}

int edit_handler(Invocation& inv) {
  std::ostream& out = *inv.ctx.out;
  const std::string& name = inv.args[0];
  auto store = open_store(inv);
  if (!store) return 1;
  // Must be read before update_profile runs, because the comparison at the end of this handler
  // needs the old values.
  auto current = store->get_profile(name);
  if (!current) {
    out << fmt::format("❌ Profile '{}' not found\n", name);
    return 1;
  }
  std::string url = inv.flag("url");
  std::string sso_url = inv.flag("sso-url");
  std::string realm = inv.flag("realm");
  std::string client_id = inv.flag("client-id");
  // An empty string stands for "not given", so an explicitly empty flag on its own ends here too,
  // with status 0 and the store untouched.
  if (url.empty() && sso_url.empty() && realm.empty() && client_id.empty()) {
    out << "⚠️  No changes specified. Use --url, --sso-url, --realm, or --client-id to update.\n";
    out << fmt::format("💡 Current values for '{}':\n", name);
    print_values(out, *current);
    return 0;
  }
  if (!check_urls(out, url, sso_url)) return 1;
  if (auto st = store->update_profile(name, url, sso_url, realm, client_id); !st) {
    out << fmt::format("❌ Failed to edit profile: {}\n", st.error().message());
    return 1;
  }
  out << fmt::format("✅ Profile '{}' updated successfully!\n", name);
  // Read back from the store so that the values no flag touched are printed as well. If the read
  // fails they are left out, but the edit still counts as done.
  auto updated = store->get_profile(name);
  if (updated) print_values(out, *updated);
  warn_trailing_slashes(out, url, sso_url);
  // A value counts as changed when it was given and differs from the old one. With realm
  // "internal" stored, `--realm internal` keeps the session and `--realm other` clears it.
  auto changed = [](const std::string& given, const std::string& was) { return !given.empty() && given != was; };
  if (changed(url, current->url) || changed(sso_url, current->sso_url) || changed(realm, current->realm) ||
      changed(client_id, current->client_id)) {
    clear_session(inv, *store, name);
  }
  return 0;
}

}  // namespace

// Each subcommand is filled in completely and then moved into the group. After the move its local
// pointer is empty, so settings have to be made before the group->add call. The caller receives
// ownership of the group and, with it, of the subcommands.
std::unique_ptr<Command> make_profile_command() {
  auto group =
      std::make_unique<Command>("profile", "Manage connection profiles",
                                "Manage connection profiles for different Tandaru environments.\n"
                                "Profiles store connection details including base URL and SSO URL for authentication.");

  auto add = std::make_unique<Command>(
      "add <name> <url> <sso-url> <realm> <client-id>", "Add a new profile",
      "Add a new profile with connection details.\n"
      "\t\n"
      "Example:\n"
      "  tandaru profile add production https://api.tandaru.id https://sso.tandaru.id internal tandaru-cli\n"
      "  tandaru profile add staging https://api-staging.tandaru.id https://sso-staging.tandaru.id internal "
      "tandaru-cli");
  // add_handler reads args[0] to args[4] without testing the size, so this count has to stay in
  // step with it.
  add->args = ArgsRule::exactly(5);
  add->handler = add_handler;
  group->add(std::move(add));

  auto list = std::make_unique<Command>("list", "List all profiles",
                                        "List all configured profiles with their connection details.\n"
                                        "\n"
                                        "With -o json one JSON document is printed: profiles, a list of\n"
                                        "{name, url, sso_url, realm, client_id, active} in file order.");
  list->aliases = {"ls"};
  // list_handler gets its format from this flag through output_format.
  add_output_flag(*list);
  list->handler = list_handler;
  group->add(std::move(list));

  auto remove = std::make_unique<Command>(
      "remove <name>", "Remove a profile",
      "Remove a profile by name. If the removed profile was active, the first remaining profile will become active.");
  remove->aliases = {"rm", "delete"};
  // remove_handler reads args[0] without testing the size and relies on this rule; use and edit do
  // the same.
  remove->args = ArgsRule::exactly(1);
  remove->handler = remove_handler;
  remove->complete_args = complete_profile_names;
  group->add(std::move(remove));

  auto use = std::make_unique<Command>(
      "use <name>", "Set active profile",
      "Set a profile as the active profile. This profile will be used for authentication and API calls.");
  use->aliases = {"switch"};
  use->args = ArgsRule::exactly(1);
  use->handler = use_handler;
  use->complete_args = complete_profile_names;
  group->add(std::move(use));

  auto show =
      std::make_unique<Command>("show [name]", "Show profile details",
                                "Show details of a specific profile or the active profile if no name is provided.\n"
                                "\n"
                                "With -o json one JSON document is printed (messages go to stderr):\n"
                                "name, url, sso_url, realm, client_id, active.");
  // Zero or one argument: show_handler tells the two cases apart with inv.args.empty().
  show->args = ArgsRule::at_most(1);
  add_output_flag(*show);
  show->handler = show_handler;
  show->complete_args = complete_profile_names;
  group->add(std::move(show));

  auto edit = std::make_unique<Command>(
      "edit <name> [flags]", "Edit an existing profile",
      "Edit connection details of an existing profile. Only specified flags will be updated.\n"
      "\n"
      "Example:\n"
      "  tandaru profile edit production --url https://api-new.tandaru.id\n"
      "  tandaru profile edit staging --sso-url https://sso-new.tandaru.id --realm myrealm");
  edit->args = ArgsRule::exactly(1);
  // The four flag names have to match the strings edit_handler passes to inv.flag. No default is
  // given, and edit_handler treats an empty value as "leave as it is".
  edit->add_string_flag("url", "New base URL for the profile");
  edit->add_string_flag("sso-url", "New SSO URL for the profile");
  edit->add_string_flag("realm", "New Keycloak realm");
  edit->add_string_flag("client-id", "New client ID");
  edit->handler = edit_handler;
  edit->complete_args = complete_profile_names;
  group->add(std::move(edit));
  return group;
}

}  // namespace tandaru::cli
