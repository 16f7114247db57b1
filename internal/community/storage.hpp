#pragma once

#include <string>

#include "internal/community/model.hpp"
#include "internal/platform/error.hpp"

namespace velmoras::community {

// "velmoras-dizezud" in the target user's configuration directory.
std::string getDizezudConfigDir();

// community.json in that directory.
std::string getDizezudConfigPath();

// The record of the first usable community settings file (the user's
// community.json and community.yaml, then those below /etc); an empty record
// when none is usable. The token is always empty. Never fails.
CommunityData LoadCommunityData();

// Writes the record (never its token) to community.json, replacing it whole
// (a file there keeps its mode; without root, a link there is followed), then merges it into community.yaml and hands
// the directory to the target user. Only a failure to create the directory or
// write community.json is reported.
platform::Status SaveCommunityData(const CommunityData& data);

// Sets the "community" entry of the YAML file at `communityYamlPath`, keeping
// its other top-level keys and its mode. A file that is not one document
// holding a mapping, is past the bounds on size, depth and aliases, or would
// not read back as the same tree, is first renamed to ".bak" beside it, and
// the new file holds only "community". A file that is not read at all (not a
// plain file, or, as root, a link or a file with a second name) is left as it
// is. Without root a link there is the user's own and is written through.
// Failures are ignored.
void saveToCommunityYAML(const std::string& communityYamlPath, const CommunityData& data);

}  // namespace velmoras::community
