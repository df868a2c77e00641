// The banners shown above the installation summary: the product name drawn
// in eight lettering styles.
#include "installer/stack/logo.hpp"

#include "installer/core/session.hpp"

namespace tandaru::installer {

namespace {

constexpr const char* kStandard = R"(
 _____                _
|_   _|_ _ _ __   __| | __ _ _ __ _   _
  | |/ _` | '_ \ / _` |/ _` | '__| | | |
  | | (_| | | | | (_| | (_| | |  | |_| |
  |_|\__,_|_| |_|\__,_|\__,_|_|   \__,_|
)";

constexpr const char* kSlant = R"(
  ______                __
 /_  __/___ _____  ____/ /___ _________  __
  / / / __ `/ __ \/ __  / __ `/ ___/ / / /
 / / / /_/ / / / / /_/ / /_/ / /  / /_/ /
/_/  \__,_/_/ /_/\__,_/\__,_/_/   \__,_/
)";

constexpr const char* kDoom = R"(
 _____                _
|_   _|              | |
  | | __ _ _ __   __| | __ _ _ __ _   _
  | |/ _` | '_ \ / _` |/ _` | '__| | | |
  | | (_| | | | | (_| | (_| | |  | |_| |
  \_/\__,_|_| |_|\__,_|\__,_|_|   \__,_|
)";

constexpr const char* kChunky = R"(
 _______                 __
|_     _|.---.-.-----.--|  |.---.-.----.--.--.
  |   |  |  _  |     |  _  ||  _  |   _|  |  |
  |___|  |___._|__|__|_____||___._|__| |_____|
)";

constexpr const char* kLetters = R"(
TTTTTTT                   dd
  TTT    aa aa nn nnn     dd   aa aa rr rr  uu   uu
  TTT   aa aaa nnn  nn dddddd aa aaa rrr  r uu   uu
  TTT  aa  aaa nn   nn dd  dd aa  aaa rr    uu   uu
  TTT   aaa aa nn   nn  dddddd aaa aa rr     uuuu u
)";

constexpr const char* kMirror = R"(
                _                _____
 _   _ _ __ _ _ | |_   _ __ _ _ _|_   _|
| | | |'__  | ' | | | '  |'_  ' |  | |
| |_| |  | |_) | |_) | | | |_) | | |  | |
|_,__/   |_|__,/|_,__/|_| |_|__,/ |_|
)";

constexpr const char* kNtGreek = R"(
 ______                   _
|__  __|  ___  __   _  ___| |  ___  _ __  _   _
  |  |  / _ \ |  \ | |/ _ ` | / _ \| '__|| | | |
  |  | | (_) ||   \| | (_)  || (_) | |   | |_| |
  |__|  \___/\|_|\___|\___/\_|\___/\_|    \___/\
)";

constexpr const char* kTrain = R"(
  _____     ___    _  _     ___     ___     ___    _   _
 |_   _|   /   \  | \| |   |   \   /   \   | _ \  | | | |
   | |     | - |  | .` |   | |) |  | - |   |   /  | |_| |
  _|_|_   |_|_|  |_|\_|   |___/   |_|_|   |_|_\   \___/
_|"""""|_|"""""|_|"""""|_|"""""|_|"""""|_|"""""|_|"""""|
"`-0-0-'"`-0-0-'"`-0-0-'"`-0-0-'"`-0-0-'"`-0-0-'"`-0-0-'
)";

}  // namespace

const std::vector<Logo>& logos() {
  static const std::vector<Logo> kTable{
      {"standard", 0, kStandard}, {"slant", 0, kSlant},    {"doom", 0, kDoom},          {"chunky", 0, kChunky},
      {"Letters", 50, kLetters},  {"Mirror", 50, kMirror}, {"NT Greek", 100, kNtGreek}, {"Train", 200, kTrain},
  };
  return kTable;
}

std::string pick_logo(const std::vector<Logo>& table, std::mt19937_64& rng) {
  if (table.empty()) return "";
  double u = static_cast<double>(rng() & ((std::uint64_t{1} << 53) - 1)) * 0x1p-53;
  std::vector<const Logo*> common;
  for (const auto& logo : table) {
    if (logo.one_in > 0) {
      double p = 1.0 / logo.one_in;
      if (u < p) return logo.art;
      u -= p;
    } else {
      common.push_back(&logo);
    }
  }
  if (common.empty()) {
    for (const auto& logo : table) common.push_back(&logo);
  }
  std::uniform_int_distribution<size_t> pick(0, common.size() - 1);
  return common[pick(rng)]->art;
}

std::string pick_logo(Session& s) { return pick_logo(logos(), s.seams.rng); }

}  // namespace tandaru::installer
