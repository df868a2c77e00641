#pragma once
// Date-based image versions: "<year>.<month>.<week of month>.<n>", where n is
// one more than the highest n already tagged under the same base.
#include <ctime>
#include <string>

namespace tandaru::deployment {

// Week of the month of a day (1-31): days 1-7 are week 1, ..., 29-31 week 5.
int week_of_month(int day_of_month);

// "2026.05.4" for 22 May 2026 (a broken-down local time).
std::string version_base(const std::tm& local);

// The next version under `base` given the output of `git tag -l <base>.*`:
// lines with exactly four dot-separated parts count, by the leading decimal
// number of their fourth part; others are skipped. No tags gives base + ".1".
std::string next_version(const std::string& base, const std::string& tag_listing);

}  // namespace tandaru::deployment
