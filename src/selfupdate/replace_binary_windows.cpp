#include "selfupdate/self_update.hpp"

namespace tandaru::selfupdate {

// A running executable's name can be renamed but not replaced on Windows,
// so the swap goes through renames alone.
Status replace_binary(const std::string& exe_path, const std::string& new_path) {
  return replace_by_renames(exe_path, new_path);
}

}  // namespace tandaru::selfupdate
