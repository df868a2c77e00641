#pragma once
// The banners above the installation summary and the draw that picks one.
#include <random>
#include <string>
#include <vector>

namespace tandaru::installer {

struct Session;

struct Logo {
  const char* font;
  int one_in;  // 0: a common banner; else shown with a chance of 1 in one_in
  const char* art;
};
const std::vector<Logo>& logos();
// One banner: the rare ones with their chances, else a common one at random.
std::string pick_logo(const std::vector<Logo>& table, std::mt19937_64& rng);
// A banner drawn with the session's random source.
std::string pick_logo(Session& s);

}  // namespace tandaru::installer
