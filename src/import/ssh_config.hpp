#pragma once
// Reading OpenSSH client configuration into import candidates: one per concrete Host alias, with
// the host name, port, user, identity file, jump host and port forwards that apply to it (first
// value in file order wins, as in ssh itself; forwards of every matching block count). Include
// lines are followed from files on disk, at most eight levels deep, never into a file already
// being read, and never beyond a total number of files; only regular files of bounded size are
// read. Nothing here fails: every problem becomes a warning, with the file's own text in it made
// visible.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "import/candidate.hpp"

namespace bc::import::ssh_config {

struct ConfigOption {
  std::string keyword;  // ASCII lower case
  std::string value;
};

struct HostBlock {
  std::vector<std::string> patterns;  // empty for a Match block
  std::vector<ConfigOption> options;
  bool is_match = false;
};

// Bounds of one read: files larger than this are not read, and no more than this many files are
// read through Include lines.
inline constexpr std::size_t kMaxFileBytes = 16u << 20;
inline constexpr std::size_t kMaxIncludedFiles = 256;
// Bounds of the matching work, which grows with aliases times patterns: a Host pattern longer
// than a host name can be is skipped, and so are hosts and wildcard sections beyond these counts
// (each with one warning).
inline constexpr std::size_t kMaxPatternBytes = 1024;
inline constexpr std::size_t kMaxAliases = 100000;
inline constexpr std::size_t kMaxWildcardBlocks = 1000;

// What one read carries from file to file: the files being read (the Include stack, by canonical
// path) and how many files Include lines have read so far.
struct ReadState {
  std::vector<std::filesystem::path> stack;
  std::size_t files_read = 0;
};

// Appends the blocks and warnings of `text`. `base_dir` is where relative Include paths are
// resolved (none for pasted text: Include lines are skipped with a warning); `depth` is 0 for the
// text the user gave.
void parse(std::string_view text, const std::optional<std::filesystem::path>& base_dir,
           const std::optional<std::filesystem::path>& home, int depth, std::vector<HostBlock>& blocks,
           std::vector<std::string>& warnings, ReadState& state);
// The same with a fresh ReadState.
void parse(std::string_view text, const std::optional<std::filesystem::path>& base_dir,
           const std::optional<std::filesystem::path>& home, int depth, std::vector<HostBlock>& blocks,
           std::vector<std::string>& warnings);

bool block_matches(const HostBlock& block, std::string_view alias);
// The first value of `keyword` among the blocks that match `alias`, in file order.
std::optional<std::string> lookup_option(const std::vector<HostBlock>& blocks, std::string_view alias,
                                         std::string_view keyword);
// The regular files (not symbolic links) of `dir` whose names match `pattern`, sorted by path.
std::vector<std::filesystem::path> include_glob(const std::filesystem::path& dir, std::string_view pattern);

// One candidate per concrete alias, in order of first appearance; forwards that cannot be kept
// add warnings.
std::vector<ImportCandidate> candidates(const std::vector<HostBlock>& blocks,
                                        const std::optional<std::filesystem::path>& home,
                                        std::vector<std::string>& warnings);

}  // namespace bc::import::ssh_config
