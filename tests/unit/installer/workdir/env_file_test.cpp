/*
 * Exercises parsing, updating, merging and recreating .env in the fixture's folder, judging each
 * result by the files on disk and the messages in f.out. The tests build up from single texts to
 * whole runs of the install plan, where copy, merge, version and feature steps each work on the
 * .env that the step before left behind. Tests that expect a generated backup name pin the zone
 * and use a fixed time, because the name comes from local time. The closing tests compare
 * env_origin with docker-compose's own reading and check backup names by themselves.
 */
#include "installer/workdir/env_file.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "installer/modes/full_install.hpp"
#include "installer/workdir/backups.hpp"
#include "unit/installer/fixture.hpp"

namespace tandaru::installer {
namespace {

using testing::InstallerFixture;

// Backup names use local time; the tests pin the zone.
struct UtcZone {
  // The change is made to the process environment and is not undone, so tests that run later in
  // the same process see UTC as well. tzset makes the C library take up the new zone.
  UtcZone() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

// 2025-01-07 09:05:02 UTC.
constexpr std::time_t kFixedTime = 1736240702;

// With the clock standing still, two backups made in one test get the same stamp, which is how the
// merge test reaches the -2 suffix.
void fix_clock(Session& s) {
  s.seams.wall_now = [] { return std::chrono::system_clock::from_time_t(kFixedTime); };
}

// Sorted because directory_iterator promises no order. Listing the whole folder lets a test notice
// a file that should not have been left there.
std::vector<std::string> files_of(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(EnvFileValues, EdgeCasesOfTheLineFormat) {
  // Quotes and backslashes stay part of the value, while the carriage return of a CRLF line does
  // not. Only the first = splits, so A=1=2 gives 1=2, and the later of two A lines wins. A
  // commented key or a line without = gives no entry.
  struct Case {
    const char* text;
    EnvValues want;
  } cases[] = {
      {"KEY=\"a b\"\n", {{"KEY", "\"a b\""}}},          {"  #KEY=1\nKEY\n", {}},      {"A=1=2", {{"A", "1=2"}}},
      {"A=1\r\nB='x'\r\n", {{"A", "1"}, {"B", "'x'"}}}, {"A=1\nA=2\n", {{"A", "2"}}}, {"A=\\n\n", {{"A", "\\n"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_env_content(c.text), c.want) << c.text;
}

TEST(EnvFileValues, ReadExistingAndDefaults) {
  InstallerFixture f;
  // A missing .env is an error for read_env_values, but a missing template is just an empty map.
  // existing_env_values succeeds with no values set, so a first install can be told apart from a
  // failed read.
  EXPECT_FALSE(read_env_values(f.s()));
  EXPECT_TRUE(example_env_values(f.s()).empty());
  auto none = existing_env_values(f.s());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->values);

  test::write_file(f.dir / ".env.backup-20250101-000000", "A=old\n");
  test::write_file(f.dir / ".env.backup-20250102-000000", "A=newer\n");
  // Same stamp as the backup before it, so the suffix decides: -2 is newer than the name without
  // one.
  test::write_file(f.dir / ".env.backup-20250102-000000-2", "A=newest\n");
  EXPECT_EQ(latest_env_backup(f.s()), f.dir / ".env.backup-20250102-000000-2");
  auto from_backup = existing_env_values(f.s());
  ASSERT_TRUE(from_backup && from_backup->values);
  EXPECT_EQ(from_backup->values->at("A"), "newest");

  // Once .env exists, it wins over every backup, however new their names are.
  test::write_file(f.dir / ".env", "A=current\n");
  test::write_file(f.dir / ".env.example", "A=tpl\nB=2\n");
  auto current = existing_env_values(f.s());
  ASSERT_TRUE(current && current->values);
  EXPECT_EQ(current->path, f.dir / ".env");
  EXPECT_EQ(current->values->at("A"), "current");
  // Defaults come from the template and not from .env: A is tpl although .env says current. C is
  // in neither file and still gets an entry, with an empty value.
  EXPECT_EQ(local_defaults(f.s(), {"A", "B", "C"}), (EnvValues{{"A", "tpl"}, {"B", "2"}, {"C", ""}}));
}

TEST(EnvFileValues, OriginExpandsReferencesFromTheSameFile) {
  InstallerFixture f;
  // References may point to keys further down. CHAIN goes from $A1 to $A2 to end, so a single
  // round of replacement is not enough. APP_DOMAIN is defined nowhere and becomes empty, which
  // leaves /x. Text that does not form a reference, as in ODD, stays as written.
  test::write_file(f.dir / ".env",
                   "APP_ORIGIN=${PUBLIC_SCHEME}://$NGINX_DOMAIN${PUBLIC_PORT_SUFFIX}\nPUBLIC_SCHEME=https\n"
                   "NGINX_DOMAIN=app.test\nPUBLIC_PORT_SUFFIX=:8443\nX=${APP_DOMAIN}/x\nCHAIN=$A1\nA1=$A2\nA2=end\n"
                   "ODD=$ and ${ and ${bad-name}\nGROW=$GROW$GROW\n");
  test::write_file(f.dir / ".env.example", "ONLY_TEMPLATE=${NGINX_DOMAIN}/t\nNGINX_DOMAIN=tpl.test\n");
  struct Case {
    const char* key;
    std::string want;
  } cases[] = {
      {"APP_ORIGIN", "https://app.test:8443"},
      {"X", "/x"},
      {"CHAIN", "end"},
      {"ODD", "$ and ${ and ${bad-name}"},
      {"ONLY_TEMPLATE", "tpl.test/t"},  // references resolve in the file the value came from
      {"MISSING", "fallback"},
  };
  for (const auto& c : cases) EXPECT_EQ(env_origin(f.s(), c.key, "fallback"), c.want) << c.key;
  // A self-reference doubles each round; expansion stops below 64 KiB.
  std::string grown = env_origin(f.s(), "GROW", "");
  // The exact length is not fixed here, just the cap and, below, the characters the result may
  // consist of.
  EXPECT_LE(grown.size(), size_t{64} << 10);
  EXPECT_EQ(grown.find_first_not_of("$GROW"), std::string::npos);
}

TEST(EnvFileUpdate, RewritesInPlaceAndAppendsWithoutFinalLineFeed) {
  InstallerFixture f;
  test::write_file(f.dir / ".env", "A=1\n");
  // The results fit one line feed written before each new key and none after it. Behind A=1 with
  // its own line feed this shows as a blank line; behind B=2, which has none, it merely ends that
  // line, so C follows directly.
  ASSERT_TRUE(update_env_values(f.s(), {"B"}, {{"B", "2"}}));
  EXPECT_EQ(test::read_file(f.dir / ".env"), "A=1\n\nB=2");
  ASSERT_TRUE(update_env_values(f.s(), {"C"}, {{"C", "3"}}));
  EXPECT_EQ(test::read_file(f.dir / ".env"), "A=1\n\nB=2\nC=3");

  // Only lines that begin with exactly A= are rewritten, and both of them are. The comment, the
  // spaced key and KEEP stay byte for byte, AB is not mistaken for A, and the CRLF line ends in a
  // plain line feed afterwards. NEW is requested without a value and is appended empty.
  test::write_file(f.dir / ".env", "# A=commented\n  A = spaced\nA=1\r\nKEEP =  as is \nA=again\nAB=x\n");
  ::chmod((f.dir / ".env").c_str(), 0600);
  ASSERT_TRUE(update_env_values(f.s(), {"A", "NEW", "AB"}, {{"A", "z"}, {"AB", "y"}}));
  EXPECT_EQ(test::read_file(f.dir / ".env"), "# A=commented\n  A = spaced\nA=z\nKEEP =  as is \nA=z\nAB=y\n\nNEW=");
  // An update keeps the file's mode; 0600 is used because it differs from the 0644 that a fresh
  // copy gets.
  EXPECT_EQ(test::file_mode(f.dir / ".env"), 0600);
  EXPECT_EQ(f.out.str(), "");
}

TEST(EnvFileUpdate, RefusesLineBreaksAndWarnsAboutComposeSyntax) {
  struct Case {
    // A std::string with an explicit length, since a plain literal would end at the NUL in the
    // third case. NUL is refused with the same message as a line break.
    std::string value;
    bool refused;
    bool warned;
  } cases[] = {
      {"a\nb", true, false},
      {"a\rb", true, false},
      {std::string("a\0b", 3), true, false},
      {"pa$$word", false, true},
      {"x #y", false, true},
      {"\"quoted\"", false, true},
      {"'single'", false, true},
      {"${NGINX_DOMAIN}", false, false},  // the template's own value
      {"plain#hash", false, false},
      {"mid\"quote", false, false},
  };
  for (const auto& c : cases) {
    InstallerFixture f;
    test::write_file(f.dir / ".env", "K=old\n");
    test::write_file(f.dir / ".env.example", "K=${NGINX_DOMAIN}\n");
    Status st = update_env_values(f.s(), {"K"}, {{"K", c.value}});
    EXPECT_EQ(!st, c.refused) << c.value;
    if (c.refused) {
      EXPECT_EQ(st.error().message(), "value of K contains a line break");
      // The refusal has to come before the file is touched, so the old value is still there.
      EXPECT_EQ(test::read_file(f.dir / ".env"), "K=old\n");
      continue;
    }
    // A warning does not stop the write. A # counts after a blank, as in x #y, but not inside
    // plain#hash, and a quote counts at the start but not in mid\"quote. ${NGINX_DOMAIN} holds a $
    // but equals the template's value for K, so it stays silent.
    EXPECT_EQ(test::read_file(f.dir / ".env"), "K=" + c.value + "\n");
    EXPECT_EQ(f.out.str(), c.warned ? "K holds $, # or a quote, which docker compose may read differently - check it "
                                      "in .env.\n"
                                    : "")
        << c.value;
  }
}

TEST(EnvFileRelease, ReleaseValueKeysFollowRenumberedPorts) {
  // A port key is returned when its current number is what the template gives a different port
  // key: TD_PORT_POSTGRES=8200 collides with the template's TD_PORT_NGINX. 9000 collides with
  // nothing, TD_PORT_NGINX=8200 is its own number, and OTHER is not a TD_PORT_ key. The two VITE_
  // keys are returned in all four cases, even though neither is in the current values.
  EnvValues tpl{{"TD_PORT_NGINX", "8200"}, {"TD_PORT_POSTGRES", "8100"}, {"VITE_MICROSITE_URL", "/m"}};
  struct Case {
    EnvValues current;
    std::vector<std::string> want;
  } cases[] = {
      {{{"TD_PORT_POSTGRES", "8200"}}, {"TD_PORT_POSTGRES", "VITE_MICROSITE_URL", "VITE_SIMULATION_BE_SERVICE_URL"}},
      {{{"TD_PORT_POSTGRES", "9000"}}, {"VITE_MICROSITE_URL", "VITE_SIMULATION_BE_SERVICE_URL"}},
      {{{"TD_PORT_NGINX", "8200"}, {"OTHER", "8100"}}, {"VITE_MICROSITE_URL", "VITE_SIMULATION_BE_SERVICE_URL"}},
      {{{"TD_PORT_A", "8100"}, {"TD_PORT_B", "8200"}},
       {"TD_PORT_A", "TD_PORT_B", "VITE_MICROSITE_URL", "VITE_SIMULATION_BE_SERVICE_URL"}},
  };
  for (const auto& c : cases) EXPECT_EQ(release_value_keys(c.current, tpl), c.want);
}

TEST(EnvFileRelease, VersionsCompareNumericallyWithoutBounds) {
  // Parts compare as numbers, so 10 comes after 9, where string order would put it before. Leading
  // zeros do not matter: 00010 is 10. A name that runs out of parts first is the lesser one, even
  // against a further 0. The longest numbers here do not fit in 64 bits, so converting the parts
  // to integers would break that case.
  struct Case {
    const char* a;
    const char* b;
    bool less;
  } cases[] = {
      {"2025.01.2.9", "2025.01.2.10", true},
      {"2025.01.2.10", "2025.01.2.9", false},
      {"2025.01.2.3", "2025.01.2.3", false},
      {"2025.01.2", "2025.01.2.0", true},
      {"2025.01.x.1", "2025.01.0.2", true},  // no number counts as 0
      {"2025.01.2.99999999999999999999999", "2025.01.2.100000000000000000000000", true},
      {"2025.01.2.00010", "2025.01.2.9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(release_less(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(EnvFileRelease, TandaruVersionFromTheNewestReleaseFolder) {
  InstallerFixture f;
  test::write_file(f.dir / ".env", "TANDARU_VERSION=2024.12.1.1\n");
  ASSERT_TRUE(tandaru_version_current(f.s()).value_or(false));  // no migrations folder: done
  ASSERT_TRUE(set_tandaru_version(f.s()));
  EXPECT_EQ(f.out.str(), "No release folder under migrations/public - TANDARU_VERSION left as it is.\n");

  // Only 2025.01.2.9 and 2025.01.2.10 have the dated form; a one-digit month, a prefix or a suffix
  // rules the others out. The plain file added next bears a later release name and would win if
  // files counted.
  for (const char* d : {"2025.01.2.9", "2025.01.2.10", "2025.1.2.3", "v2025.01.2.30", "2025.01.2.11x"}) {
    std::filesystem::create_directories(f.dir / (std::string("migrations/public/") + d));
  }
  test::write_file(f.dir / "migrations/public/2025.01.3.0", "a file, not a folder");
  EXPECT_EQ(latest_migration_release(f.s()).value_or("?"), "2025.01.2.10");
  // value_or(true) turns an error into a failure here, so only a real false passes. The checks
  // that expect true use value_or(false) for the same reason.
  EXPECT_FALSE(tandaru_version_current(f.s()).value_or(true));
  f.out.str("");
  ASSERT_TRUE(set_tandaru_version(f.s()));
  EXPECT_EQ(f.out.str(), "TANDARU_VERSION=2025.01.2.10 (latest release under migrations/public).\n");
  EXPECT_EQ(test::read_file(f.dir / ".env"), "TANDARU_VERSION=2025.01.2.10\n");
  EXPECT_TRUE(tandaru_version_current(f.s()).value_or(false));

  std::filesystem::remove(f.dir / ".env");
  // Tests the result itself and not its value: without .env the question has no answer, and an
  // error comes back instead of false.
  EXPECT_FALSE(tandaru_version_current(f.s()));
  auto st = set_tandaru_version(f.s());
  ASSERT_FALSE(st);
  // rfind with position 0 checks that the message starts with this text and leaves the rest open.
  EXPECT_EQ(st.error().message().rfind("write TANDARU_VERSION: open ", 0), 0u) << st.error().message();
}

TEST(EnvFileCopy, FromTheTemplateRestoringTheNewestBackup) {
  InstallerFixture f;
  // The three line feeds at the end shrink to one in the copy. With no backup present the rest
  // passes through as it is, including the spaced B and the second A.
  const std::string tpl = "# header\nA=1\n  B = 2\nSECRET=\nVITE_MICROSITE_URL=/site\nA=dup\n\n\n";
  test::write_file(f.dir / ".env.example", tpl);
  ASSERT_TRUE(copy_env_file(f.s()));
  EXPECT_EQ(test::read_file(f.dir / ".env"), "# header\nA=1\n  B = 2\nSECRET=\nVITE_MICROSITE_URL=/site\nA=dup\n");
  EXPECT_EQ(test::file_mode(f.dir / ".env"), 0644);
  EXPECT_EQ(f.out.str(), "");

  std::filesystem::remove(f.dir / ".env");
  test::write_file(f.dir / ".env.backup-20250101-000000", "SECRET=older\n");
  // A and SECRET are restored, A in both of its lines yet counted once, which makes 2 values.
  // VITE_MICROSITE_URL keeps the release's /site, GONE is not in the template and is not added,
  // and SECRET comes from this backup, not the older one.
  test::write_file(f.dir / ".env.backup-20250105-120000", "SECRET=s3\nA=9\nVITE_MICROSITE_URL=/mine\nGONE=1\n");
  ASSERT_TRUE(copy_env_file(f.s()));
  EXPECT_EQ(test::read_file(f.dir / ".env"), "# header\nA=9\n  B = 2\nSECRET=s3\nVITE_MICROSITE_URL=/site\nA=9\n");
  EXPECT_EQ(f.out.str(), ".env created from .env.example with 2 value(s) restored from .env.backup-20250105-120000.\n");

  std::filesystem::remove(f.dir / ".env.example");
  // The copy needs the template: it fails although .env from the call before is still there.
  EXPECT_FALSE(copy_env_file(f.s()));
}

TEST(EnvFileMerge, NewKeysStaleKeysAndLeftOutKeys) {
  UtcZone utc;
  InstallerFixture f;
  fix_clock(f.s());
  test::write_file(f.dir / ".env.example",
                   "A=1\nTD_PORT_NGINX=8200\nTD_PORT_POSTGRES=8100\nVITE_MICROSITE_URL=/release\nNEW_KEY=fresh\n");
  // TD_PORT_POSTGRES holds the number that the template gives TD_PORT_NGINX, so it is reset, as is
  // the microsite path. A and TD_PORT_NGINX are the 2 values carried over, and OLD survives only
  // in the backup.
  const std::string old_env = "A=mine\nTD_PORT_NGINX=8200\nTD_PORT_POSTGRES=8200\nVITE_MICROSITE_URL=/mine\nOLD=1\n";
  test::write_file(f.dir / ".env", old_env);
  ::chmod((f.dir / ".env").c_str(), 0640);

  auto missing = missing_env_keys(f.s());
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, std::vector<std::string>{"NEW_KEY"});
  // release_value_keys also returns VITE_SIMULATION_BE_SERVICE_URL, but neither file has that key,
  // so it is not reported as stale.
  EXPECT_EQ(stale_release_keys(f.s()).value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"TD_PORT_POSTGRES", "VITE_MICROSITE_URL"}));
  EXPECT_FALSE(env_example_merged(f.s()).value_or(true));

  ASSERT_TRUE(merge_env_example(f.s()));
  EXPECT_EQ(f.out.str(),
            ".env rebuilt from .env.example - the previous one is .env.backup-20250107-090502. 2 value(s) carried "
            "over, 1 new key(s): NEW_KEY.\n"
            "2 key(s) reset to the release value: TD_PORT_POSTGRES, VITE_MICROSITE_URL.\n"
            "1 key(s) no longer in .env.example were left out (still in .env.backup-20250107-090502): OLD.\n");
  EXPECT_EQ(test::read_file(f.dir / ".env"),
            "A=mine\nTD_PORT_NGINX=8200\nTD_PORT_POSTGRES=8100\nVITE_MICROSITE_URL=/release\nNEW_KEY=fresh\n");
  EXPECT_EQ(test::read_file(f.dir / ".env.backup-20250107-090502"), old_env);
  // The rebuilt file takes the mode of the .env it replaces, not the 0644 of a fresh copy.
  EXPECT_EQ(test::file_mode(f.dir / ".env"), 0640);
  EXPECT_TRUE(env_example_merged(f.s()).value_or(false));

  // A second merge in the same second gets the next free name.
  test::write_file(f.dir / ".env.example", "A=1\nNEWER=2\n");
  f.out.str("");
  ASSERT_TRUE(merge_env_example(f.s()));
  EXPECT_NE(f.out.str().find("the previous one is .env.backup-20250107-090502-2."), std::string::npos) << f.out.str();

  std::filesystem::remove(f.dir / ".env");
  auto check = env_example_merged(f.s());
  EXPECT_FALSE(check);
}

TEST(EnvFileMerge, AFailedWriteLeavesEnvAndNoBackup) {
  UtcZone utc;
  InstallerFixture f;
  fix_clock(f.s());
  // The 4096-byte value pushes the rebuilt text past the limit set below, while the old .env, 7
  // bytes long, fits within it and could still be copied to a backup.
  test::write_file(f.dir / ".env.example", "A=1\nNEW_KEY=" + std::string(4096, 'x') + "\n");
  test::write_file(f.dir / ".env", "A=mine\n");
  // Writes past 1 KiB fail with EFBIG (root ignores folder permissions).
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // Exceeding the limit raises SIGXFSZ, which ends the process by default. Once it is ignored, the
  // write returns an error that the code under test can handle.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Only the soft limit is lowered; an unprivileged process could not raise the hard one again.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Status st = merge_env_example(f.s());
  ::setrlimit(RLIMIT_FSIZE, &old);
  // Limit and handler belong to the whole process, so both are put back before the checks, one of
  // which may leave the test early.
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("write "), std::string::npos) << st.error().message();
  EXPECT_EQ(test::read_file(f.dir / ".env"), "A=mine\n");
  // Neither a backup nor a partly written file may remain, just the two files the test began with.
  EXPECT_EQ(files_of(f.dir.path()), (std::vector<std::string>{".env", ".env.example"}));
  EXPECT_EQ(f.out.str(), "");
}

// Runs the plan's .env steps (Copy, Merge, Set TANDARU_VERSION, Apply
// features) with their real operations, numbered as in the plan.
std::string run_env_steps(InstallerFixture& f) {
  StepOps& o = f.s().ops;
  o.copy_env_file = copy_env_file;
  o.env_example_merged = env_example_merged;
  o.merge_env_example = merge_env_example;
  o.tandaru_version_current = tandaru_version_current;
  o.set_tandaru_version = set_tandaru_version;
  o.apply_feature_env = apply_feature_env;
  f.out.str("");
  // Planned afresh on each call because the plan depends on the session: it has 19 steps with no
  // .env and a feature key set, 18 once .env exists, and 17 when the feature keys are cleared too.
  auto steps = install_steps(f.s());
  const int total = static_cast<int>(steps.size());
  // Starts at 1, leaving out the plan's first step. The number shown is i + 1, so the first step
  // run here appears as 2.
  for (int i = 1; i < total; ++i) {
    const std::string& name = steps[static_cast<size_t>(i)].name;
    if (name.find(".env") == std::string::npos && name.find("TANDARU_VERSION") == std::string::npos) continue;
    // This name passes the filter above but is not one of the four steps under test.
    if (name == "Update .env") continue;
    Status st = run_step(f.s(), i + 1, total, steps[static_cast<size_t>(i)]);
    // ASSERT_TRUE cannot be used in a function that returns a value. A failure is recorded and the
    // remaining steps still run.
    EXPECT_TRUE(st) << st.error().message();
  }
  return f.out.str();
}

TEST(EnvFileSteps, FirstInstallThenARunAfterTheTemplateGainedAKey) {
  UtcZone utc;
  InstallerFixture f;
  fix_clock(f.s());
  test::write_file(f.dir / ".env.example", "A=1\nDB_PASS=\nVITE_MICROSITE_URL=/m\nDROPPED=x\n");
  std::filesystem::create_directories(f.dir / "migrations/public/2025.01.1.1");
  f.s().set_feature_env("DB_PASS", "secret");
  // Merge is skipped since a file just copied from the template already has all its keys. The
  // template has no TANDARU_VERSION, so that step appends it, while the feature step fills the
  // existing DB_PASS line in place.
  EXPECT_EQ(run_env_steps(f),
            "[2/19] Copy .env.example to .env\n"
            "[3/19] Merge new keys from .env.example - SKIP (already done)\n"
            "[4/19] Set TANDARU_VERSION from migrations\n"
            "TANDARU_VERSION=2025.01.1.1 (latest release under migrations/public).\n"
            "[5/19] Apply features to .env\n");
  EXPECT_EQ(test::read_file(f.dir / ".env"),
            "A=1\nDB_PASS=secret\nVITE_MICROSITE_URL=/m\nDROPPED=x\n\nTANDARU_VERSION=2025.01.1.1");

  // The release moved on: a new key, a new microsite path, a key dropped.
  test::write_file(f.dir / ".env.example", "A=1\nDB_PASS=\nVITE_MICROSITE_URL=/m2\nNEW_KEY=n\n");
  std::filesystem::create_directories(f.dir / "migrations/public/2025.01.2.0");
  // The merge drops TANDARU_VERSION because the template lacks it, so the version step has to come
  // after the merge to put it back. A and DB_PASS are the 2 values carried over.
  EXPECT_EQ(run_env_steps(f),
            "[2/18] Merge new keys from .env.example\n"
            ".env rebuilt from .env.example - the previous one is .env.backup-20250107-090502. 2 value(s) carried "
            "over, 1 new key(s): NEW_KEY.\n"
            "1 key(s) reset to the release value: VITE_MICROSITE_URL.\n"
            "2 key(s) no longer in .env.example were left out (still in .env.backup-20250107-090502): DROPPED, "
            "TANDARU_VERSION.\n"
            "[3/18] Set TANDARU_VERSION from migrations\n"
            "TANDARU_VERSION=2025.01.2.0 (latest release under migrations/public).\n"
            "[4/18] Apply features to .env\n");
  EXPECT_EQ(test::read_file(f.dir / ".env"),
            "A=1\nDB_PASS=secret\nVITE_MICROSITE_URL=/m2\nNEW_KEY=n\n\nTANDARU_VERSION=2025.01.2.0");

  // With no feature keys the plan has no feature step, and the other two find their work already
  // done.
  f.s().feature_env_keys.clear();
  EXPECT_EQ(run_env_steps(f),
            "[2/17] Merge new keys from .env.example - SKIP (already done)\n"
            "[3/17] Set TANDARU_VERSION from migrations - SKIP (already done)\n");

  // Deleted by hand: created again with the newest backup's values.
  std::filesystem::remove(f.dir / ".env");
  // The newest backup dates from before the merge and still says 2025.01.1.1, but the template has
  // no such key to restore it to. The version step therefore runs again and writes the newest
  // release. A counts as restored even though its value equals the template's.
  EXPECT_EQ(run_env_steps(f),
            "[2/18] Copy .env.example to .env\n"
            ".env created from .env.example with 2 value(s) restored from .env.backup-20250107-090502.\n"
            "[3/18] Merge new keys from .env.example - SKIP (already done)\n"
            "[4/18] Set TANDARU_VERSION from migrations\n"
            "TANDARU_VERSION=2025.01.2.0 (latest release under migrations/public).\n");
}

// Debian's docker-compose reads the written file as the stack will. (It
// resolves a reference only to keys defined above it, which the template's
// order gives.)
TEST(EnvFileCompose, DockerComposeReadsTheWrittenValues) {
  auto compose = find_program("docker-compose", Env::from_process());
  if (!compose) GTEST_SKIP() << "docker-compose is not installed";
  InstallerFixture f;
  test::write_file(f.dir / ".env.example",
                   "NGINX_DOMAIN=\nPUBLIC_PORT_SUFFIX=\nAPP_ORIGIN=https://${NGINX_DOMAIN}${PUBLIC_PORT_SUFFIX}\n");
  ASSERT_TRUE(copy_env_file(f.s()));
  // PLAIN is not in the template and gets appended. Its value has a blank and a second =, to show
  // that compose takes both unquoted.
  ASSERT_TRUE(update_env_values(f.s(), {"NGINX_DOMAIN", "PUBLIC_PORT_SUFFIX", "PLAIN"},
                                {{"NGINX_DOMAIN", "app.test"}, {"PUBLIC_PORT_SUFFIX", ":8443"}, {"PLAIN", "a b=c"}}));
  test::write_file(f.dir / "stack.yml",
                   "services:\n  s:\n    image: busybox\n    environment:\n      ORIGIN: ${APP_ORIGIN}\n"
                   "      PLAIN: ${PLAIN}\n");
  SystemProcessRunner runner(Env::from_process());
  Command cmd;
  cmd.program = *compose;
  // config prints the stack with its variables filled in and starts no container.
  cmd.args = {"--env-file", f.dir / ".env", "-f", f.dir / "stack.yml", "config"};
  cmd.cwd = f.dir.path();
  cmd.out = Stream::kCapture;
  cmd.err = Stream::kCapture;
  auto r = runner.run(cmd);
  ASSERT_TRUE(r && r->ok()) << (r ? r->err : r.error().message());
  const std::string origin = env_origin(f.s(), "APP_ORIGIN", "");
  EXPECT_EQ(origin, "https://app.test:8443");
  // Searches compose's output for what env_origin returned, so the two ways of expanding
  // references must agree.
  EXPECT_NE(r->out.find("ORIGIN: " + origin + "\n"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("PLAIN: a b=c\n"), std::string::npos) << r->out;
}

TEST(BackupFile, NamesOnAFixedClock) {
  UtcZone utc;
  test::TempDir dir;
  auto t = std::chrono::system_clock::from_time_t(kFixedTime);
  EXPECT_EQ(backup_stamp(t), "20250107-090502");
  const std::string target = dir / "docker-compose.yml";
  EXPECT_EQ(next_backup_path(target, t).value_or(""), target + ".backup-20250107-090502");
  test::write_file(target + ".backup-20250107-090502", "");
  test::write_file(target + ".backup-20250107-090502-2", "");
  // The name without a suffix and the -2 name are both taken, so the next free one is -3; there is
  // no -1.
  EXPECT_EQ(next_backup_path(target, t).value_or(""), target + ".backup-20250107-090502-3");
}

}  // namespace
}  // namespace tandaru::installer
