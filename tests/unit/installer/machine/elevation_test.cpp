#include "installer/machine/elevation.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "installer/machine/hosts_file.hpp"

namespace tandaru::installer {
namespace {

const std::string kOuterPrefix =
    "Start-Process -Verb RunAs -Wait -WindowStyle Hidden powershell -ArgumentList "
    "'-NoProfile','-WindowStyle','Hidden','-Command','";
const std::string kInnerPrefix =
    "Add-Content -Path $env:SystemRoot\\System32\\drivers\\etc\\hosts -Value ([char]10 + '";

// Reads a PowerShell single-quoted string body as PowerShell does: a quote
// character followed by another one stands for one quote, a lone one would
// end the string early (nullopt).
std::optional<std::string> undouble(const std::string& body) {
  auto quote_len = [&](size_t i) -> size_t {
    if (body[i] == '\'') return 1;
    if (i + 2 < body.size() && body.compare(i, 2, "\xE2\x80") == 0 && static_cast<unsigned char>(body[i + 2]) >= 0x98 &&
        static_cast<unsigned char>(body[i + 2]) <= 0x9B) {
      return 3;
    }
    return 0;
  };
  std::string out;
  for (size_t i = 0; i < body.size();) {
    size_t q = quote_len(i);
    if (q == 0) {
      out += body[i++];
      continue;
    }
    if (i + q >= body.size() || quote_len(i + q) == 0) return std::nullopt;
    out += body.substr(i, q);
    i += q + quote_len(i + q);
  }
  return out;
}

// The hosts line that the elevated process appends, decoded from the argv.
std::optional<std::string> decode_hosts_line(const std::vector<std::string>& argv) {
  if (argv.size() != 3 || argv[0] != "-NoProfile" || argv[1] != "-Command") return std::nullopt;
  const std::string& outer = argv[2];
  if (outer.rfind(kOuterPrefix, 0) != 0 || outer.back() != '\'') return std::nullopt;
  auto inner = undouble(outer.substr(kOuterPrefix.size(), outer.size() - kOuterPrefix.size() - 1));
  if (!inner || inner->rfind(kInnerPrefix, 0) != 0 || inner->size() < kInnerPrefix.size() + 2 ||
      inner->compare(inner->size() - 2, 2, "')") != 0) {
    return std::nullopt;
  }
  return undouble(inner->substr(kInnerPrefix.size(), inner->size() - kInnerPrefix.size() - 2));
}

TEST(Elevation, HostsLineSurvivesBothQuoteLayers) {
  const std::string lines[] = {
      "127.0.0.1 a.test b.test # tandaru-cli",
      "it's",
      "x\xE2\x80\x99y",                         // U+2019
      "\xE2\x80\x98\xE2\x80\x9A\xE2\x80\x9B'",  // U+2018, U+201A, U+201B, '
      "'; Remove-Item C:\\ -Recurse; '",
  };
  for (const auto& line : lines) {
    auto command = windows_hosts_append_command(line);
    ASSERT_TRUE(command) << line;
    auto argv = elevated_powershell_args(*command);
    ASSERT_TRUE(argv) << line;
    EXPECT_EQ(decode_hosts_line(*argv), line);
  }
  // The exact text for plain names: the entry between doubled quotes.
  auto argv = elevated_powershell_args(*windows_hosts_append_command("127.0.0.1 a.test b.test # tandaru-cli"));
  EXPECT_EQ((*argv)[2], kOuterPrefix +
                            "Add-Content -Path $env:SystemRoot\\System32\\drivers\\etc\\hosts -Value ([char]10 + "
                            "''127.0.0.1 a.test b.test # tandaru-cli'')'");
}

TEST(Elevation, RefusesDoubleQuotesAndControlCharacters) {
  for (const char* text : {"a\"b", "a\nb", "a\rb", "tab\there", "nul\x01", "del\x7F"}) {
    EXPECT_FALSE(powershell_literal(text)) << text;
    EXPECT_FALSE(elevated_powershell_args(text)) << text;
  }
  EXPECT_EQ(*powershell_literal("plain"), "'plain'");
  // A command without quotes is inserted unchanged.
  const std::string script = "net stop winnat; netsh int ipv4 add excludedportrange protocol=tcp; net start winnat";
  EXPECT_EQ((*elevated_powershell_args(script))[2], kOuterPrefix + script + "'");
}

}  // namespace
}  // namespace tandaru::installer
