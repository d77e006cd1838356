#pragma once
// Reading the session file that the MobaXterm terminal program exports (an INI-style list of
// bookmarks): every SSH session becomes an import candidate whose folder path gives it plain tags;
// sessions of other kinds are counted and reported in one warning. Nothing here fails.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "import/candidate.hpp"

namespace bc::import::mobaxterm {

struct Parsed {
  std::vector<ImportCandidate> candidates;
  std::vector<std::string> warnings;
};

Parsed parse(std::string_view text, const std::optional<std::filesystem::path>& home);

// "Servers\Prod DC/Rack 1" gives servers and prod-dc-rack-1.
std::vector<std::string> folder_tags(std::string_view path);

}  // namespace bc::import::mobaxterm
