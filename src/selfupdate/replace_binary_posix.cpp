#include "base/fs.hpp"
#include "selfupdate/self_update.hpp"

namespace tandaru::selfupdate {

Status replace_binary(const std::string& exe_path, const std::string& new_path) {
  const std::string old_path = exe_path + ".old";
  (void)fs::remove_file(old_path);
  // The current file gets its ".old" name as a second link, and the new one
  // then takes the executable's name in one rename: at no moment is there
  // no executable under that name.
  if (fs::hard_link(exe_path, old_path) == 0) {
    if (int e = fs::rename_path(new_path, exe_path); e != 0) {
      (void)fs::remove_file(old_path);
      return errno_error("rename", new_path + " " + exe_path, e);
    }
    (void)fs::sync_dir(fs::dir_name(exe_path));
    (void)fs::remove_file(old_path);
    return {};
  }
  // Where the file system has no hard links: the old executable moves aside
  // first, and comes back when the second rename fails.
  return replace_by_renames(exe_path, new_path);
}

}  // namespace tandaru::selfupdate
