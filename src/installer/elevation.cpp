/*
 * Builds the argument list that carries a command through one more layer of PowerShell quoting.
 */
#include "installer/elevation.hpp"

namespace tandaru::installer {

std::vector<std::string> elevated_powershell_args(const std::string& inner) {
  std::string quoted;
  for (char c : inner) {
    quoted += c;
    // For example, it's becomes it''s, which PowerShell reads back as it's.
    if (c == '\'') quoted += '\'';
  }
  return {"-NoProfile", "-Command",
          "Start-Process -Verb RunAs -Wait -WindowStyle Hidden powershell -ArgumentList "
          "'-NoProfile','-WindowStyle','Hidden','-Command','" +
              quoted + "'"};
}

}  // namespace tandaru::installer
