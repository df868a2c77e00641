/*
 * Turns the words after `tandaru addon` into one init, list or publish run and an exit status of 0
 * or 1. Help is answered first; then an optional profile name and the sub-command are split off,
 * the options are taken out of the remaining words, and the output format is checked. Only then
 * does the backend bind a profile and session, which list and publish need and init does without.
 * The work itself is done by an AddonManager, while the code here picks the streams, the tenant
 * and the messages.
 */
#include "cli/addon_dispatch.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.hpp"
#include "cli/output.hpp"

namespace tandaru::cli {

namespace {

// The JSON fields named here are the ones addon_list_json writes, so the two have to change
// together.
constexpr const char* kListHelp =
    "List your published addons.\n"
    "\n"
    "Usage:\n"
    "  tandaru addon list [tenant-id]                 # Use active profile\n"
    "  tandaru addon <profile> list [tenant-id]       # Use specific profile\n"
    "\n"
    "Description:\n"
    "  Lists all addons published to your Tandaru account with details including\n"
    "  name, version, status, author, type, and last updated date.\n"
    "  Tenant id is asked on stdin when it is not given as argument.\n"
    "\n"
    "Options:\n"
    "  --tenant ID      Tenant id (before the argument and TANDARU_TENANT)\n"
    "  -o, --output json\n"
    "                   One JSON document on stdout, messages on stderr, no prompt\n"
    "                   (the tenant must come from --tenant, the argument or\n"
    "                   TANDARU_TENANT): profile, tenant, summary {total, active,\n"
    "                   inactive, by_type {type: count}} and addons, a list of {id,\n"
    "                   name, slug_key, version, description, author, license, type,\n"
    "                   view_type, component_scope, view_path, is_active,\n"
    "                   install_path, created_at, updated_at, deleted_at}\n"
    "\n"
    "Note:\n"
    "  This command requires authentication.\n";

constexpr const char* kPublishHelp =
    "Publish an addon to Tandaru platform.\n"
    "\n"
    "Usage:\n"
    "  tandaru addon publish [path]       # Use active profile\n"
    "  tandaru addon push [path]          # Alias for publish\n"
    "  tandaru addon <profile> publish [path] # Use specific profile\n"
    "\n"
    "Arguments:\n"
    "  path    Path to addon directory (default: current directory)\n"
    "\n"
    "Examples:\n"
    "  tandaru addon publish              # Publish current directory\n"
    "  tandaru addon publish ./my-addon   # Publish specific directory\n"
    "  tandaru addon prod publish         # Publish using 'prod' profile\n"
    "\n"
    "Description:\n"
    "  Packages the addon directory as a zip file and uploads it to Tandaru platform.\n"
    "  The directory must contain a valid index.json manifest file.\n"
    "  Tenant id is asked on stdin unless --tenant ID or TANDARU_TENANT gives it.\n"
    "  On a terminal the upload shows a live progress line on stderr.\n"
    "\n"
    "Options:\n"
    "  --tenant ID    Tenant id to publish to (else TANDARU_TENANT, else asked)\n"
    "\n"
    "Note:\n"
    "  This command requires authentication.\n";

constexpr const char* kGeneralHelp =
    "Manage Tandaru addons including listing and publishing.\n"
    "\n"
    "Available Commands:\n"
    "  init        Initialize a new addon from skeleton template\n"
    "  list        List your published addons\n"
    "  publish     Publish an addon to the platform\n"
    "  push        Alias for publish\n"
    "\n"
    "Usage:\n"
    "  tandaru addon <command> [args]          # Use active profile\n"
    "  tandaru addon <profile> <command> [args] # Use specific profile\n"
    "\n"
    "Use \"tandaru addon <command> --help\" for more information about a command.\n";

// Built on each call, unlike the constant help texts, because its last line is an address taken
// from the settings.
std::string init_help(const Settings& settings) {
  return std::string(
             "Initialize a new addon from skeleton template.\n"
             "\n"
             "Usage:\n"
             "  tandaru addon init [path]\n"
             "\n"
             "Arguments:\n"
             "  path    Directory to initialize addon (default: current directory)\n"
             "\n"
             "Examples:\n"
             "  tandaru addon init                # Initialize in current directory\n"
             "  tandaru addon init my-addon       # Initialize in 'my-addon' directory\n"
             "\n"
             "Description:\n"
             "  Downloads addon template from MinIO storage and extracts it to the specified path.\n"
             "  The template includes basic addon structure with index.json, README.md, and\n"
             "  sample action/view files.\n"
             "  On a terminal the download shows a live progress line on stderr.\n"
             "  \n"
             "Note:\n"
             "  This command does not require authentication.\n"
             "  Ensure addon template is available at: ") +
         addon::template_console_url(settings) + "\n";
}

bool is_help_flag(const std::string& w) { return w == "-h" || w == "--help"; }

// Only the first word counts; further ones are ignored without a message.
std::string first_or(const std::vector<std::string>& args, const std::string& fallback) {
  return args.empty() ? fallback : args[0];
}

// The options the words after the sub-command may carry; every other word
// stays as it is, in order.
struct AddonOptions {
  std::string tenant;  // --tenant ID, --tenant=ID
  std::string output;  // -o FORMAT, -oFORMAT, --output FORMAT, --output=FORMAT
  std::vector<std::string> args;
};

// Splits the words into known options and the rest. For {"--tenant", "42", "./my-addon", "-ojson"}
// the result has tenant "42", output "json" and args {"./my-addon"}. When an option is repeated,
// the last value wins. Unknown words that begin with a dash are not refused; they stay in args.
Result<AddonOptions> take_addon_options(const std::vector<std::string>& words) {
  AddonOptions options;
  struct Option {
    const char* long_name;
    const char* short_name;
    // A pointer to member, so one loop can fill whichever field the matched option names.
    std::string AddonOptions::*value;
  };
  const Option known[] = {{"--tenant", nullptr, &AddonOptions::tenant}, {"--output", "-o", &AddonOptions::output}};
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    const Option* matched = nullptr;
    // Stays unset unless the value is part of the same word. An empty value as in `--tenant=` is
    // set all the same, so the next word is not consumed for it.
    std::optional<std::string> inline_value;
    for (const auto& o : known) {
      const std::string long_name = o.long_name;
      if (w == long_name || (o.short_name != nullptr && w == o.short_name)) {
        matched = &o;
      } else if (w.starts_with(long_name + "=")) {
        matched = &o;
        inline_value = w.substr(long_name.size() + 1);
      } else if (o.short_name != nullptr && w.size() > 2 && w.starts_with(o.short_name)) {
        matched = &o;
        inline_value = w.substr(2);
      }
      if (matched != nullptr) break;
    }
    if (matched == nullptr) {
      options.args.push_back(w);
      continue;
    }
    // The next word is taken whatever it looks like, even when it begins with a dash; the
    // increment keeps the loop from reading it again as a word of its own. An option at the very
    // end has no value and fails.
    if (!inline_value) {
      if (i + 1 == words.size()) return fail(fmt::format("flag needs an argument: {}", w));
      inline_value = words[++i];
    }
    options.*(matched->value) = *inline_value;
  }
  return options;
}

// The ordered JSON type keeps keys in the order they are inserted, so the document follows the
// order written here.
nlohmann::ordered_json addon_list_json(const BoundProfile& bound, const std::string& tenant,
                                       const addon::AddonList& list) {
  // Starting from an explicit object, and an array below, makes an empty list print as {} and []
  // rather than null.
  nlohmann::ordered_json by_type = nlohmann::ordered_json::object();
  for (const auto& [type, count] : list.summary.by_type) by_type[type] = count;
  nlohmann::ordered_json addons = nlohmann::ordered_json::array();
  for (const auto& a : list.addons) {
    // The values go in as they are, without the text::printable_line step of the text listing.
    // deleted_at is present for each addon and is null when there is no deletion time.
    addons.push_back({{"id", a.id},
                      {"name", a.name},
                      {"slug_key", a.slug_key},
                      {"version", a.version},
                      {"description", a.description},
                      {"author", a.author},
                      {"license", a.license},
                      {"type", a.type},
                      {"view_type", a.view_type},
                      {"component_scope", a.component_scope},
                      {"view_path", a.view_path},
                      {"is_active", a.is_active},
                      {"install_path", a.install_path},
                      {"created_at", a.created_at},
                      {"updated_at", a.updated_at},
                      {"deleted_at", a.deleted_at ? nlohmann::ordered_json(*a.deleted_at) : nullptr}});
  }
  return {{"profile", bound.name},
          {"tenant", tenant},
          {"summary",
           {{"total", list.summary.total},
            {"active", list.summary.active},
            {"inactive", list.summary.inactive},
            {"by_type", std::move(by_type)}}},
          {"addons", std::move(addons)}};
}

// Runs one sub-command whose options are already parsed. Callers pass "publish" for push, since
// that alias is not known here. The checks go from cheap to costly: output format, then profile,
// then login, and only after these the manager that talks to the platform.
int execute_addon_command(AppContext& ctx, AddonBackend& backend, const std::string& profile_name,
                          const std::string& sub, const AddonOptions& options, OutputFormat format,
                          const addon::HttpSend& send) {
  const bool json = format == OutputFormat::kJson;
  // In JSON mode standard output carries the document alone.
  std::ostream& out = json ? *ctx.err : *ctx.out;
  const std::vector<std::string>& args = options.args;
  // Checked before anything is bound or downloaded, so a wrong combination has no side effects.
  if (json && sub != "list") {
    out << "❌ --output json is supported by addon list only\n";
    return 1;
  }
  // The tenant: --tenant, else list's argument, else TANDARU_TENANT; empty
  // means the prompt asks.
  std::string tenant = options.tenant;
  // Only list reads its first argument as a tenant; for publish and init that word is a folder.
  if (tenant.empty() && sub == "list") tenant = first_or(args, "");
  // A tenant of blanks counts as missing: `list "  "` with TANDARU_TENANT set to 42 gives 42.
  // Trimming serves only the test here, and the stored value keeps its spaces.
  if (text::trim_space(tenant).empty()) tenant = ctx.env.get("TANDARU_TENANT");
  // Handled before the binding because it needs no login: the manager gets a null session, and a
  // profile name given in front has no effect.
  if (sub == "init") {
    std::string folder = first_or(args, ".");
    out << "🚀 Initializing addon at " << folder << "...\n";
    addon::AddonManager manager(nullptr, ctx.settings, out, *ctx.in, send);
    ProgressLine line(*ctx.err, ctx.progress, "main.zip");
    // The manager is given a pointer to the line, so the line has to stay alive while init_addon
    // runs.
    manager.set_progress(&line);
    if (auto st = manager.init_addon(folder); !st) {
      out << "❌ Failed to initialize addon: " << st.error().message() << "\n";
      return 1;
    }
    out << "✅ Addon initialized successfully!\n📝 Edit index.json to customize your addon\n";
    return 0;
  }

  // A profile that is absent or logged out is not a failed bind. It comes back as a result with
  // present or logged_in false, and the two checks below tell these apart so that each gets its
  // own advice.
  auto bound = backend.bind(profile_name);
  if (!bound) {
    if (profile_name.empty()) {
      // Only an unknown home folder stops the binding of the active profile.
      *ctx.err << bound.error().message() << "\n";
      return 1;
    }
    out << "❌ Profile error: " << bound.error().message() << "\n"
        << "\n"
        << "💡 Available commands:\n"
        << "   tandaru profile add <name> <url> <sso-url> <realm> <client-id>  # Add a new profile\n"
        << "   tandaru profile list                        # List all profiles\n";
    return 1;
  }
  if (!bound->present) {
    out << "❌ " << addon::kNoActiveProfileText << "\n";
    return 1;
  }
  // The login hint repeats the name the user typed, or the bound profile's name when the active
  // one was used.
  if (!bound->logged_in) {
    out << "❌ Not logged in to profile '" << bound->name << "'\n"
        << "💡 Login with: tandaru login " << (profile_name.empty() ? bound->name : profile_name) << "\n";
    return 1;
  }
  // The manager writes to `out` as well, so in JSON mode its messages go to standard error and
  // cannot mix with the document.
  addon::AddonManager manager(backend.session(), ctx.settings, out, *ctx.in, send);
  // JSON mode turns the progress line off even where the context allows one.
  ProgressLine line(*ctx.err, ctx.progress && !json, "addon.zip");
  manager.set_progress(&line);

  if (sub == "list") {
    // JSON mode does not prompt, so a tenant still blank after all three sources ends the command
    // here. In text mode the blank value goes on to list_addons.
    if (json && text::trim_space(tenant).empty()) {
      out << "❌ Failed to list addons: no tenant id - give --tenant ID, the tenant argument or TANDARU_TENANT\n";
      return 1;
    }
    out << "📋 Listing addons for profile: " << bound->name << " (" << bound->url << ")\n\n";
    auto list = manager.list_addons(tenant);
    if (!list) {
      out << "❌ Failed to list addons: " << list.error().message() << "\n";
      return 1;
    }
    if (json) {
      // Writes to ctx.out directly, not to `out`, which is standard error in this mode.
      print_json(*ctx.out, addon_list_json(*bound, text::trim_space(tenant), *list));
    } else {
      out << format_addon_list(*list);
    }
    return 0;
  }
  if (sub == "publish") {
    std::string folder = first_or(args, ".");
    out << "📦 Publishing addon from " << folder << " to profile: " << bound->name << " (" << bound->url << ")...\n";
    // A blank tenant is trimmed to an empty string, which leaves the question to the manager.
    if (auto st = manager.publish_addon(folder, text::trim_space(tenant)); !st) {
      out << "❌ Failed to publish addon: " << st.error().message() << "\n";
      return 1;
    }
    out << "✅ Successfully published addon!\n🎉 Your addon is now available on Tandaru platform\n";
    return 0;
  }
  // Reached only with a bound, logged-in profile; without one, a mistyped sub-command gets the
  // profile or login message instead.
  out << "❌ Unknown command: " << sub << "\n"
      << "Available commands: list, publish (or push), init\n";
  return 1;
}

}  // namespace

// Accepts push as well as publish, because help is answered before run_addon_command replaces the
// alias.
std::string addon_help(const std::string& name, const Settings& settings) {
  if (name == "init") return init_help(settings);
  if (name == "list") return kListHelp;
  if (name == "publish" || name == "push") return kPublishHelp;
  return kGeneralHelp;
}

std::string format_addon_list(const addon::AddonList& list) {
  // Returns before the summary, so an empty listing shows no counts.
  if (list.addons.empty()) return "📦 No addons found. Create an addon with index.json file and publish it.\n";
  const auto& s = list.summary;
  std::string out = fmt::format("📊 Addon Summary: {} total ({} active, {} inactive)\n", s.total, s.active, s.inactive);
  if (!s.by_type.empty()) {
    out += "📋 By Type: ";
    for (size_t i = 0; i < s.by_type.size(); ++i) {
      if (i > 0) out += ", ";
      // Text that comes with the list goes through text::printable_line here and in the lines
      // below; the counts are plain numbers and do not need it.
      out += fmt::format("{} ({})", text::printable_line(s.by_type[i].first), s.by_type[i].second);
    }
    out += "\n";
  }
  out += "\n📦 Addons:\n\n";
  for (size_t i = 0; i < list.addons.size(); ++i) {
    const auto& a = list.addons[i];
    if (i > 0) out += "\n";
    // Numbering starts at 1, so a first active addon "Notes" of version 1.2.0 reads "1. Notes
    // (v1.2.0) - 🟢 Active".
    out += fmt::format("{}. {} (v{}) - {}\n", i + 1, text::printable_line(a.name), text::printable_line(a.version),
                       a.is_active ? "🟢 Active" : "🔴 Inactive");
    out += fmt::format("   Description: {}\n", text::printable_line(a.description));
    out += fmt::format("   Author: {}\n", text::printable_line(a.author));
    out +=
        fmt::format("   Type: {} | View Type: {}\n", text::printable_line(a.type), text::printable_line(a.view_type));
    // Component scope and license lines are left out when empty, while the other lines print even
    // with an empty value.
    if (!a.component_scope.empty())
      out += fmt::format("   Component Scope: {}\n", text::printable_line(a.component_scope));
    out += fmt::format("   Slug: {}\n", text::printable_line(a.slug_key));
    if (!a.license.empty()) out += fmt::format("   License: {}\n", text::printable_line(a.license));
    out += fmt::format("   Updated: {}\n", text::printable_line(a.updated_at));
  }
  return out;
}

// Needs a backend that has not been bound yet; binding happens further on, in
// execute_addon_command. Failures return 1, and help, including the one for no words at all,
// returns 0.
int run_addon_command(AppContext& ctx, AddonBackend& backend, const std::vector<std::string>& words,
                      const addon::HttpSend& send) {
  std::ostream& out = *ctx.out;
  if (words.empty()) {
    out << kGeneralHelp;
    return 0;
  }
  // Looked for ahead of the profile lookup and option parsing, so help works without a readable
  // profile store. For `publish --help` the last word is the flag and the first is not, so the
  // first word chooses the text; for `--help` alone the general help is printed.
  if (std::any_of(words.begin(), words.end(), is_help_flag)) {
    if (words.size() >= 2 && !is_help_flag(words.back())) {
      out << addon_help(words[words.size() - 2], ctx.settings);
    } else if (is_help_flag(words.front())) {
      out << kGeneralHelp;
    } else {
      out << addon_help(words.front(), ctx.settings);
    }
    return 0;
  }

  std::vector<std::string> profiles = backend.profile_names();
  std::string profile_name, sub;
  std::vector<std::string> args;
  // A stored profile name wins over a sub-command spelled the same way. Without a match the first
  // word is the sub-command, so a mistyped profile name ends up as an unknown command.
  if (std::find(profiles.begin(), profiles.end(), words[0]) != profiles.end()) {
    if (words.size() < 2) {
      out << "❌ Invalid command format. Use:\n"
          << "  tandaru addon <command> [args]          # Use active profile\n"
          << "  tandaru addon <profile> <command> [args] # Use specific profile\n"
          << "\nAvailable commands: list, push, publish, init\n";
      if (!profiles.empty()) {
        out << "Available profiles: ";
        for (size_t i = 0; i < profiles.size(); ++i) out << (i > 0 ? ", " : "") << profiles[i];
        out << "\n";
      }
      return 1;
    }
    // The size check above guarantees a second word, so the range starting at begin() + 2 is valid
    // and may be empty.
    profile_name = words[0];
    sub = words[1];
    args.assign(words.begin() + 2, words.end());
  } else {
    sub = words[0];
    args.assign(words.begin() + 1, words.end());
  }
  // From here on only "publish" exists, so later code has a single name to compare.
  if (sub == "push") sub = "publish";
  // Only words after the sub-command are searched for options; one placed before it would itself
  // be taken as the sub-command.
  auto options = take_addon_options(args);
  if (!options) {
    *ctx.err << "Error: " << options.error().message() << "\n";
    return 1;
  }
  // The parser is handed the error stream, and nothing more is printed here when it refuses the
  // format. This comes before any binding, so a bad format does not touch the session.
  auto format = parse_output_format(options->output, *ctx.err);
  if (!format) return 1;
  return execute_addon_command(ctx, backend, profile_name, sub, *options, *format, send);
}

}  // namespace tandaru::cli
