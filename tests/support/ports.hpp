#pragma once
// A loopback port that nothing listens on right now: bound once on
// 127.0.0.1 with port 0 and released again.
#include <string>

namespace tandaru::test {

std::string free_loopback_port();

}  // namespace tandaru::test
