/*
 * Checks the download progress display at three levels: the text of one line, when a line is drawn
 * and wiped, and whether it is shown at all. String streams take the place of the terminal, so the
 * control sequences can be compared as plain text.
 */
#include "base/progress.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

namespace tandaru {
namespace {

TEST(Progress, LineShowsWhatIsKnown) {
  struct Case {
    uint64_t done, total;
    double rate;
    std::string line;
  };
  // Parts that are not known are left out: no total means no percentage, no rate means no time
  // left. With 9 MiB to go at 1 MiB per second the third case gives 0:09, and 7200 MiB at that
  // rate takes 7200 seconds, 2:00:00.
  const Case cases[] = {
      {512, 0, 0, "  f.bin  512 B"},
      {3 << 20, 12 << 20, 0, "  f.bin  3.0 MB / 12.0 MB  25%"},
      {3 << 20, 12 << 20, 1 << 20, "  f.bin  3.0 MB / 12.0 MB  25%  1.0 MB/s  0:09 left"},
      {1536, 0, 2048, "  f.bin  1.5 KB  2.0 KB/s"},
      {12 << 20, 12 << 20, 1 << 20, "  f.bin  12.0 MB / 12.0 MB  100%  1.0 MB/s"},
      {1, 7200ull << 20, 1 << 20, "  f.bin  1 B / 7.03 GB  0%  1.0 MB/s  2:00:00 left"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_progress("f.bin", c.done, c.total, c.rate), c.line);
}

TEST(Progress, DrawsInPlaceClearsAtTheEndAndStaysSilentWhenOff) {
  std::ostringstream on;
  {
    ProgressLine line(on, true, "f");
    line.update(512 << 10, 4 << 20);
    EXPECT_EQ(on.str(), "");  // too little to be worth a line yet
    line.update(1 << 20, 4 << 20);
    line.update(2 << 20, 4 << 20);  // within 100 ms of the last draw: skipped
    // This comes just as soon after the last draw, but it reaches the total, so it is drawn all
    // the same.
    line.update(4 << 20, 4 << 20);
    line.finish();
  }
  const std::string screen = on.str();
  EXPECT_EQ(screen.rfind("\r\033[2K  f  1.0 MB / 4.0 MB  25%", 0), 0u) << screen;
  EXPECT_NE(screen.find("\r\033[2K  f  4.0 MB / 4.0 MB  100%"), std::string::npos) << screen;
  // finish() ends by wiping the line, so the next output starts on an empty one.
  EXPECT_TRUE(screen.ends_with("\r\033[2K")) << screen;
  EXPECT_EQ(screen.find("2.0 MB /"), std::string::npos) << screen;

  std::ostringstream off;
  {
    ProgressLine line(off, false, "f");
    line.update(50, 100);
    line.update(100, 100);
  }
  EXPECT_EQ(off.str(), "");
}

TEST(Progress, ShownOnlyOnATerminalWithoutNoColorOrDumbTerm) {
  using Vars = std::map<std::string, std::string>;
  EXPECT_TRUE(detect_progress(Env(Vars{{"TERM", "xterm"}}), true));
  // An empty NO_COLOR counts as not set, and a missing TERM does not turn the display off.
  EXPECT_TRUE(detect_progress(Env(Vars{{"NO_COLOR", ""}}), true));
  EXPECT_FALSE(detect_progress(Env(Vars{{"TERM", "xterm"}}), false));
  EXPECT_FALSE(detect_progress(Env(Vars{{"NO_COLOR", "1"}}), true));
  EXPECT_FALSE(detect_progress(Env(Vars{{"TERM", "dumb"}}), true));
}

}  // namespace
}  // namespace tandaru
