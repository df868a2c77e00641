#pragma once
// The full install as a plan of named steps in two phases. The setup phase
// asks the questions; its answers decide which install steps exist, so the
// install plan is built only after the setup phase.
#include <map>
#include <string>
#include <vector>

#include "installer/core/steps.hpp"

namespace tandaru::installer {

// Download size in MB of the images an external service makes unnecessary.
const std::map<std::string, int>& image_size_mb();
// All images of a fully local stack, in MB.
inline constexpr int kAllImagesMB = 4669;
// Recommended free disk (GB) for a fully local stack; a full install takes
// 10 to 21 minutes.
inline constexpr int kRecommendedDiskGB = 8;
inline constexpr int kInstallMinutesMin = 10;
inline constexpr int kInstallMinutesMax = 21;

std::vector<Step> setup_steps(Session& s);
std::vector<Step> install_steps(Session& s);

// The full install.
Status run_build_tandaru(Session& s);

}  // namespace tandaru::installer
