#pragma once
// The build configuration file of `deployment build`: the client, the image
// repository prefix and the list of Git projects to build.
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tandaru::deployment {

struct BuildTarget {
  std::string project_path;     // working copy, relative to the starting folder or absolute
  std::string repository_url;   // cloned from when the working copy has no .git
  std::string image_suffix;     // first part of the image name; key of the suffix filter
  std::string build_script;     // shell command line run before the image build
  std::string env_path;         // carried along, not used by the build
  std::string dockerfile_path;  // relative to the project folder
  std::string branch;           // empty: the repository's default branch
  bool git_tag = false;         // tag and push the built commit under the generated version
};

struct BuildConfig {
  std::string client_name;
  std::string image_docker_repository;
  std::vector<BuildTarget> builds;
};

// Parses the JSON text. Unknown keys are ignored, missing or null keys keep
// their empty value; a value of the wrong type is an error. The required
// fields are checked by the caller.
Result<BuildConfig> parse_build_config(const std::string& text);

// "<repository>/<suffix>-<client>".
std::string image_name(const BuildConfig& config, const BuildTarget& target);

}  // namespace tandaru::deployment
