#pragma once
#include <string>

namespace tandaru::test {

// A fresh folder under $TMPDIR (on Windows %TEMP%), removed with everything in
// it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return m_path; }
  std::string operator/(const std::string& rel) const { return m_path + "/" + rel; }

 private:
  std::string m_path;
};

// Small file helpers for tests; they abort the test on failure.
void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);
// Permission bits (e.g. 0600), or -1 when the file does not exist.
int file_mode(const std::string& path);

}  // namespace tandaru::test
