/*
 * Pins how the installer chooses and checks the folder it downloads into. The helpers for
 * containment, tilde expansion, system folders and leftovers are run on tables of inputs, and
 * ensure_build_dir is then run whole, from the default folder through prompts to the announced
 * result. The fixture carries the state these steps share: options, environment, scripted input,
 * captured output and replaceable seams. A test has to set those up before the call, because a
 * successful ensure_build_dir settles the folder for the rest of the run.
 */
#include "installer/workdir/working_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "unit/installer/fixture.hpp"

namespace tandaru::installer {
namespace {

using testing::InstallerFixture;

// Containment is decided by whole path components after resolving, not by a text prefix.
// C:\Windows\..\Users\a resolves to C:\Users\a and so leaves C:\Windows, while ..data is an
// ordinary name and stays inside. "Program Files (x86)" begins with the root's text but is a
// different component. The fourth argument of path_inside is the current folder, against which
// sub\x becomes C:\Users\me\sub\x.
TEST(BuildDir, PathInsideFollowsWindowsRules) {
  struct Case {
    const char* path;
    const char* root;
    bool inside;
  } cases[] = {
      {R"(C:\PROGRAM FILES\x)", R"(C:\Program Files)", true},
      {R"(C:\Program Files)", R"(c:\program files\)", true},
      {R"(C:\Program Files\..data)", R"(C:\Program Files)", true},
      {R"(C:\Program Files (x86)\a)", R"(C:\Program Files)", false},
      {R"(C:\Windows\..\Users\a)", R"(C:\Windows)", false},
      {R"(D:\Data\stack)", R"(C:\Program Files)", false},
      {R"(sub\x)", R"(C:\Users\me)", true},  // relative to the current folder
      {R"(\\srv\share\Windows\x)", R"(C:\Windows)", false},
      {R"(C:/Windows/System32)", R"(C:\WINDOWS)", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_inside(c.path, c.root, PathStyle::kWindows, R"(C:\Users\me)"), c.inside) << c.path;
  }
  // Letter case is ignored in POSIX style too, so PF matches pf. The next two lines show the
  // component boundary (pfx is not pf) and a relative path: pf/y under /opt becomes /opt/pf/y.
  EXPECT_TRUE(path_inside("/opt/PF/x", "/opt/pf", PathStyle::kPosix, "/"));
  EXPECT_FALSE(path_inside("/opt/pfx", "/opt/pf", PathStyle::kPosix, "/"));
  EXPECT_TRUE(path_inside("pf/y", "/opt/pf", PathStyle::kPosix, "/opt"));
}

TEST(BuildDir, RefusesOneDriveAndSystemFolders) {
  InstallerFixture f;
  f.ctx.env.set("HOME", "/home/me");
  // The component only starts with "OneDrive", and that is enough to be refused. Nothing creates
  // this folder, so the check has to work from the path alone.
  const std::string onedrive = f.dir / "OneDriveBackup/stack";
  auto st = validate_build_dir(f.s(), onedrive);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            onedrive +
                " is inside a OneDrive folder - OneDrive sync breaks docker bind mounts, choose a "
                "folder outside OneDrive (e.g. /home/me/tandaru/release-tandaru-local)");

  f.ctx.env.set("windir", "");
  // The variable has capitals and a trailing slash while the tested path is in lower case with a
  // further component. Both differences must be ignored when matching, yet the message quotes the
  // variable exactly as it was set.
  f.ctx.env.set("ProgramData", f.dir / "Program Data/");
  st = validate_build_dir(f.s(), f.dir / "program data/x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), f.dir / "program data/x" + " is inside the system folder " + f.dir / "Program Data/" +
                                      " - docker cannot create bind mounts there, choose a regular folder (e.g. "
                                      "/home/me/tandaru/release-tandaru-local)");
  EXPECT_TRUE(validate_build_dir(f.s(), f.dir / "elsewhere"));
  // With no home folder to build on, the suggestion becomes relative to the current folder.
  f.ctx.env.unset("HOME");
  EXPECT_EQ(suggested_build_dir(f.ctx.env), "./release-tandaru-local");
}

// A folder may be used when it is empty or when its contents show an earlier run. One marker is
// enough to admit other files: notes.txt alone is refused but passes beside .env.example, and a
// half-extracted tree passes beside the incomplete marker. A logs folder counts only if it holds
// build logs and nothing else lies next to it.
TEST(BuildDir, UsableFolders) {
  test::TempDir dir;
  struct Case {
    std::vector<std::string> files;
    bool usable;
  } cases[] = {
      {{}, true},
      {{".tandaru-write-test"}, true},  // a leftover of an interrupted check
      {{"notes.txt"}, false},
      {{"notes.txt", ".env.example"}, true},
      {{"partly/extracted.sql", ".tandaru-download-incomplete"}, true},
      // The logs of an earlier run that failed before the download.
      {{"logs/build-tandaru-20250101T000000Z.log"}, true},
      {{"logs/build-tandaru-20250101T000000Z.log", "notes.txt"}, false},
      {{"logs/notes.txt"}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A numbered folder per case keeps the files of one case from deciding the next.
    const std::string folder = dir / std::to_string(n++);
    std::filesystem::create_directories(folder);
    // Names such as logs/notes.txt rely on write_file making the parent folder.
    for (const auto& f : c.files) test::write_file(folder + "/" + f, "x");
    Status st = check_dir_usable(folder);
    EXPECT_EQ(bool(st), c.usable) << folder;
    if (!c.usable) {
      EXPECT_EQ(st.error().message(), folder +
                                          " is not empty - the download needs an empty folder; run from an empty "
                                          "folder or pass --dir <folder>");
    }
  }
  // A missing folder passes because it can still be created later; an existing path that is not a
  // folder does not.
  EXPECT_TRUE(check_dir_usable(dir / "missing"));
  test::write_file(dir / "plain", "x");
  EXPECT_FALSE(check_dir_usable(dir / "plain"));
}

TEST(BuildDir, DefaultFolderWithAProblemAsksForAnother) {
  InstallerFixture f;
  const std::string busy = f.dir / "busy";
  const std::string chosen = f.dir / "new/sub";
  std::filesystem::create_directories(busy);
  test::write_file(busy + "/unrelated", "x");
  // Three answers are scripted. The blank line would keep the default, which has already failed,
  // so it gets the short refusal; the busy path is checked like any typed path and gets the full
  // problem; the third is accepted.
  f.in.str("\n" + busy + "\n" + chosen + "\n");
  f.ctx.env.set("HOME", "/home/me");
  // Since dir_given stays unset, this counts as the default folder, and a problem with it leads to
  // a prompt instead of a failure.
  f.s().options.dir = busy;
  // 100 GiB is well above the warning limit, so no space warning can slip into the exact output
  // compared below.
  f.s().seams.free_disk_space = [](const std::string&) -> Result<uint64_t> { return uint64_t{100} << 30; };
  ASSERT_TRUE(ensure_build_dir(f.s()));
  const std::string problem =
      busy + " is not empty - the download needs an empty folder; run from an empty folder or pass --dir <folder>";
  EXPECT_EQ(f.out.str(), "The current folder cannot be used: " + problem +
                             "\nType another download location to continue.\n"
                             "Download folder (e.g. /home/me/tandaru/release-tandaru-local): "
                             "The current folder cannot be used - type another location.\n"
                             "Download folder (e.g. /home/me/tandaru/release-tandaru-local): " +
                             problem +
                             "\nDownload folder (e.g. /home/me/tandaru/release-tandaru-local): "
                             "Code will be downloaded to " +
                             chosen + "\n");
  EXPECT_EQ(f.s().workdir(), chosen);
  EXPECT_TRUE(std::filesystem::is_empty(chosen));  // the write test is gone

  // Only the first call of a run does the work.
  f.out.str("");
  // The busy folder would be refused if it were looked at again, so success with no output shows
  // that the second call skips the checks.
  f.s().options.dir = busy;
  EXPECT_TRUE(ensure_build_dir(f.s()));
  EXPECT_EQ(f.out.str(), "");
}

TEST(BuildDir, ExplicitFolderFailsWithoutAPromptAndInputEndStops) {
  InstallerFixture f;
  test::write_file(f.dir / "unrelated", "x");
  // A folder the user named is never swapped for another by asking: the problem comes back as the
  // error and nothing is printed.
  f.s().dir_given = true;
  auto st = ensure_build_dir(f.s());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find(" is not empty - the download needs an empty folder"), std::string::npos);
  EXPECT_EQ(f.out.str(), "");

  // Here the folder is only the default, so the prompt appears, but no input is scripted. The end
  // of input must count as the user stopping, or the question would repeat without end.
  InstallerFixture g;
  test::write_file(g.dir / "unrelated", "x");
  st = ensure_build_dir(g.s());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(installer::kStoppedByUser));
}

// The limit is compared in bytes, not as the rounded text. 7.96 GiB is below 8 GiB and warns,
// although one decimal prints it as 8.0; exactly 8 GiB is silent. A probe that fails gives neither
// a warning nor an error.
TEST(BuildDir, DefaultFolderIsAnnouncedAndLowSpaceWarned) {
  struct Case {
    std::optional<uint64_t> free;  // nullopt: the probe fails
    std::string warning;
  } cases[] = {
      {uint64_t(7.96 * double(uint64_t{1} << 30)),
       "Warning: only 8.0 GB free on this drive - a full build needs ~8 GB (docker images may live on another "
       "drive).\n"},
      {uint64_t{8} << 30, ""},
      {std::nullopt, ""},
  };
  for (const auto& c : cases) {
    InstallerFixture f;
    // Capturing c by reference works because the fixture holding the lambda ends with the same
    // loop pass.
    f.s().seams.free_disk_space = [&c](const std::string&) -> Result<uint64_t> {
      if (!c.free) return fail("statvfs: no");
      return *c.free;
    };
    ASSERT_TRUE(ensure_build_dir(f.s()));
    EXPECT_EQ(f.out.str(), "Code will be downloaded to " + f.dir.path() + "\n" + c.warning);
  }
}

// Only a tilde that is the whole path or stands before a separator is expanded. The trailing slash
// of HOME is dropped and the rest is appended with its own separator: ~/code/x gives /home/me plus
// /code/x. A backslash is a separator in Windows style only.
TEST(BuildDir, ALeadingTildeIsTheHomeFolder) {
  Env env;
  env.set("HOME", "/home/me/");
  struct Case {
    const char* path;
    PathStyle style;
    const char* want;
  } cases[] = {
      {"~", PathStyle::kPosix, "/home/me"},
      {"~/", PathStyle::kPosix, "/home/me/"},
      {"~/code/x", PathStyle::kPosix, "/home/me/code/x"},
      {"~\\code", PathStyle::kWindows, "/home/me\\code"},
      {"~\\code", PathStyle::kPosix, "~\\code"},  // a name on POSIX
      {"~other/x", PathStyle::kPosix, "~other/x"},
      {"./~", PathStyle::kPosix, "./~"},
      {"a/~/b", PathStyle::kPosix, "a/~/b"},
      {"", PathStyle::kPosix, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_home(c.path, env, c.style).value_or("(error)"), c.want) << c.path;

  // HOME is needed only when there is a tilde to expand; the plain name below still passes through
  // unchanged.
  env.unset("HOME");
  auto st = expand_home("~/code", env, PathStyle::kPosix);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "cannot expand ~ in ~/code: the home folder is unknown (HOME is not set)");
  EXPECT_EQ(expand_home("code", env, PathStyle::kPosix).value_or("(error)"), "code");
}

// Runs in a scratch current folder, where a "~" taken literally would land.
struct InFolder {
  // Member initialisers run before the constructor body, so this records the old folder before the
  // body changes it.
  std::filesystem::path previous = std::filesystem::current_path();
  explicit InFolder(const std::string& dir) { std::filesystem::current_path(dir); }
  // Runs on an early return from a failed ASSERT as well, so later tests do not inherit the
  // scratch folder.
  ~InFolder() { std::filesystem::current_path(previous); }
};

TEST(BuildDir, ATypedTildeFolderLandsInTheHomeFolder) {
  test::TempDir cwd;
  // Declared after cwd and therefore destroyed first: the process leaves the folder before TempDir
  // removes it.
  InFolder in_cwd(cwd.path());
  InstallerFixture f;
  test::TempDir home;
  const std::string busy = f.dir / "busy";
  std::filesystem::create_directories(busy);
  test::write_file(busy + "/unrelated", "x");
  f.in.str("~/tandaru/code\n");
  f.ctx.env.set("HOME", home.path());
  f.s().options.dir = busy;
  f.s().seams.free_disk_space = nullptr;
  Status st = ensure_build_dir(f.s());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(f.s().workdir(), home / "tandaru/code");
  EXPECT_TRUE(std::filesystem::is_directory(home / "tandaru/code"));
  EXPECT_NE(f.out.str().find("Code will be downloaded to " + home / "tandaru/code" + "\n"), std::string::npos)
      << f.out.str();

  // Without a home folder the answer is refused and asked again.
  InstallerFixture g;
  // Just one answer is given. It is refused with the expansion message, the question comes again,
  // and the end of input then stops the run.
  g.in.str("~/code\n");
  g.ctx.env.unset("HOME");
  g.s().options.dir = busy;
  st = ensure_build_dir(g.s());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kStoppedByUser));
  EXPECT_NE(g.out.str().find("cannot expand ~ in ~/code: the home folder is unknown (HOME is not set)\n"),
            std::string::npos)
      << g.out.str();
  // Covers both runs: a folder literally named "~" would have appeared here.
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

// The write test uses a fixed file name, which may already exist as a link. Opening it through the
// link would overwrite a file outside the build folder, so the victim's content must survive and
// the link itself must be gone afterwards.
TEST(BuildDir, WriteTestFollowsNoLeftoverLink) {
  InstallerFixture f;
  test::TempDir outside;
  test::write_file(outside / "victim", "keep");
  ASSERT_EQ(::symlink((outside / "victim").c_str(), (f.dir / ".tandaru-write-test").c_str()), 0);
  f.s().seams.free_disk_space = nullptr;
  ASSERT_TRUE(ensure_writable(f.s(), f.dir.path()));
  EXPECT_EQ(test::read_file(outside / "victim"), "keep");
  EXPECT_TRUE(std::filesystem::is_empty(f.dir.path()));

  // A plain file as the parent makes creating the subfolder fail. Only the start of the message is
  // compared, since the rest is the system's own error text.
  test::write_file(f.dir / "file", "x");
  auto st = ensure_writable(f.s(), f.dir / "file/sub");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("cannot create folder " + f.dir / "file/sub" + ": ", 0), 0u)
      << st.error().message();
}

}  // namespace
}  // namespace tandaru::installer
