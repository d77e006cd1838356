/*
 * Reads OpenSSH client configuration into one flat list of blocks, then works out a candidate for
 * each literal host name in it. Reading recurses through Include lines and appends to the same
 * block list, so the list keeps reading order; a shared ReadState holds the files now open and the
 * number read. The second stage depends on that order, because the first matching block that has a
 * setting decides it, while forwards are gathered from all matching blocks. Problems become
 * warnings and reading goes on.
 */
#include "import/ssh_config.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "import/text.hpp"
#include "util/text.hpp"

namespace bc::import::ssh_config {

namespace fs = std::filesystem;

namespace {

// The test is "deeper than", so Include lines in text at depth 7 are still followed; the text they
// bring in is at depth 8 and its own Include lines are refused.
constexpr int kMaxFollowDepth = 7;

// The code point at byte `i` of `s` and its length in bytes (U+FFFD for a bad byte).
char32_t next_cp(std::string_view s, std::size_t i, std::size_t& len) {
  // `i` must be inside `s` and at the start of a code point. The length is at least 1 even for a
  // bad byte, so loops that step by it always move on.
  const auto c0 = static_cast<unsigned char>(s[i]);
  if (c0 < 0x80) {
    len = 1;
    return c0;
  }
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  auto pos = static_cast<std::int32_t>(i);
  UChar32 c;
  U8_NEXT(p, pos, static_cast<std::int32_t>(s.size()), c);
  len = static_cast<std::size_t>(pos) - i;
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

bool space_at(std::string_view s, std::size_t i, std::size_t& len) {
  const char32_t c = next_cp(s, i, len);
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0d);
  return is_space(c);
}

// Leading and trailing Unicode white space removed.
std::string_view trim(std::string_view s) {
  std::size_t start = 0, len = 0;
  while (start < s.size() && space_at(s, start, len)) start += len;
  // UTF-8 is read forwards here, so the end is found by remembering where the last code point that
  // is not white space stopped.
  std::size_t end = start;
  for (std::size_t i = start; i < s.size(); i += len)
    if (!space_at(s, i, len)) end = i + len;
  return s.substr(start, end - start);
}

// Arguments: white space outside double quotes separates; quotes toggle and are dropped; empty
// arguments are dropped; an open quote runs to the end.
std::vector<std::string> split_args(std::string_view rest) {
  std::vector<std::string> args;
  std::string cur;
  bool quoted = false;
  std::size_t len = 0;
  for (std::size_t i = 0; i < rest.size(); i += len) {
    // A quote inside a word does not split it: a"b c"d gives the one argument ab cd.
    if (rest[i] == '"') {
      quoted = !quoted;
      len = 1;
      continue;
    }
    if (!quoted && space_at(rest, i, len)) {
      if (!cur.empty()) args.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    // Inside quotes space_at is not called and `len` is still 1 from the opening quote, so the
    // text is copied byte by byte. That keeps multi-byte characters whole, since no byte of theirs
    // equals a quote.
    cur.append(rest.substr(i, len));
  }
  if (!cur.empty()) args.push_back(std::move(cur));
  return args;
}

// Unlike split_args, this gives quotes no meaning; it takes apart forward values whose quotes were
// already dropped.
std::vector<std::string> split_ws(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  std::size_t len = 0;
  for (std::size_t i = 0; i < s.size(); i += len) {
    if (space_at(s, i, len)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(s.substr(i, len));
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool equals_none(std::string_view v) { return ascii_lower(v) == "none"; }

bool has_wildcard(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

std::string shown(std::string_view s) { return text::visible(s, text::Layout::Line); }

// `marker` must be a part of `text`, since an earlier warning is recognised only by finding the
// marker in it.
void add_once(std::vector<std::string>& warnings, std::string_view marker, std::string text) {
  for (const auto& w : warnings)
    if (w.find(marker) != std::string::npos) return;
  warnings.push_back(std::move(text));
}

HostBlock& last_block(std::vector<HostBlock>& blocks) {
  // Options that stand before the first Host line apply to all hosts, so they get a block with the
  // pattern "*". In an included file, such options join the block that is already open in the
  // including file.
  if (blocks.empty()) blocks.push_back(HostBlock{{"*"}, {}, false});
  return blocks.back();
}

fs::path canonical_or_self(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(p, ec);
  // On an error the path itself is used, so the check for files already being read still has
  // something to compare.
  return ec ? p : c;
}

void include_file(const fs::path& path, const std::optional<fs::path>& base_dir, const std::optional<fs::path>& home,
                  int depth, std::vector<HostBlock>& blocks, std::vector<std::string>& warnings, ReadState& state) {
  const fs::path canonical = canonical_or_self(path);
  // The stack holds only the files open at this moment. A file that includes itself, directly or
  // through others, is stopped here, while including one file twice in a row reads it twice.
  if (std::find(state.stack.begin(), state.stack.end(), canonical) != state.stack.end()) {
    warnings.push_back("Skipped `Include` of " + shown(path.string()) + ": it is already being read");
    return;
  }
  if (state.files_read >= kMaxIncludedFiles) {
    add_once(warnings, "`Include` file limit",
             "`Include` file limit of " + std::to_string(kMaxIncludedFiles) + " files reached; stopped");
    return;
  }
  // Counted before the read, so files that cannot be read use up the limit as well.
  ++state.files_read;
  auto text = read_text_file(path, kMaxFileBytes);
  if (!text) {
    warnings.push_back("Could not read " + shown(path.string()) + ": " + shown(text.error()));
    return;
  }
  state.stack.push_back(canonical);
  // `base_dir` is passed on unchanged: relative paths in nested files resolve against the same
  // folder as those in the outermost text. The push and pop must stay paired around this call, or
  // later Includes of the file would be refused.
  parse(*text, base_dir, home, depth + 1, blocks, warnings, state);
  state.stack.pop_back();
}

void include_line(const std::vector<std::string>& args, const std::optional<fs::path>& base_dir,
                  const std::optional<fs::path>& home, int depth, std::vector<HostBlock>& blocks,
                  std::vector<std::string>& warnings, ReadState& state) {
  if (!base_dir) {
    warnings.emplace_back("`Include` directives were skipped");
    return;
  }
  if (depth > kMaxFollowDepth) {
    warnings.emplace_back("`Include` nesting too deep; stopped");
    return;
  }
  for (const auto& arg : args) {
    const std::string expanded = expand_home(arg, home);
    fs::path path = fs::path(expanded);
    if (!expanded.starts_with('/')) path = *base_dir / path;
    const std::string name = path.filename().string();
    if (has_wildcard(name)) {
      for (const auto& p : include_glob(path.parent_path(), name))
        include_file(p, base_dir, home, depth, blocks, warnings, state);
    } else {
      include_file(path, base_dir, home, depth, blocks, warnings, state);
    }
  }
}

// A block's patterns, lower-cased once, for matching many aliases.
struct PreparedBlock {
  std::vector<std::pair<bool, std::string>> patterns;  // (negated, lower-cased rest)
  bool literal = true;                                 // no wildcard and no negation anywhere
};

bool lowered_glob(std::string_view p, std::string_view t) {
  if (!has_wildcard(p)) return p == t;
  return glob_match(p, t);
}

// Both sides must already be lower-cased. A negated match rejects the block wherever it stands in
// the list: "*.corp !db.corp" accepts web.corp but not db.corp. A list of negations alone matches
// nothing. block_matches follows the same rule for unprepared blocks and must stay in step.
bool prepared_matches(const PreparedBlock& b, std::string_view lowered_alias) {
  bool any = false;
  for (const auto& [negated, pat] : b.patterns) {
    if (lowered_glob(pat, lowered_alias)) {
      if (negated) return false;
      any = true;
    }
  }
  return any;
}

// Returns none for any form that cannot be kept, and the caller turns that into a warning. A
// dynamic forward has exactly one token, the listening side; the other two kinds need a second one
// for the destination, as in "localhost:8080 db:5432".
std::optional<PortForward> read_forward(std::string_view keyword, std::string_view value) {
  using db::connections::ForwardKind;
  const auto tokens = split_ws(value);
  if (tokens.empty()) return std::nullopt;
  auto bind = split_host_port(tokens[0]);
  if (!bind) return std::nullopt;
  PortForward f;
  f.bind_host = bind->first;
  f.bind_port = bind->second;
  if (keyword == "dynamicforward") {
    if (tokens.size() != 1) return std::nullopt;
    f.kind = ForwardKind::Dynamic;
  } else {
    if (tokens.size() != 2) return std::nullopt;
    auto dest = split_host_port(tokens[1]);
    // A destination needs a host name; one with a slash, such as a socket path, is refused.
    if (!dest || dest->first.empty() || dest->first.find('/') != std::string::npos) return std::nullopt;
    f.kind = keyword == "localforward" ? ForwardKind::Local : ForwardKind::Remote;
    f.dest_host = dest->first;
    f.dest_port = dest->second;
  }
  auto checked = db::connections::validate_forward(f);
  if (!checked) return std::nullopt;
  // The validator's value is returned, not `f`, so the later search for duplicates compares
  // validated forwards.
  return *checked;
}

bool is_forward_keyword(std::string_view k) {
  return k == "localforward" || k == "remoteforward" || k == "dynamicforward";
}

// The settings a candidate keeps, besides forwards.
enum Kept { kHostName, kPort, kUser, kIdentityFile, kProxyJump, kKeptCount };
// Indexed by Kept, so the order must match the enumeration. The names are lower case because parse
// stores keywords that way.
constexpr std::string_view kKeptNames[kKeptCount] = {"hostname", "port", "user", "identityfile", "proxyjump"};

struct BlockIndex {
  // Positions in the block's options, with -1 for absent. A new Kept entry needs its own -1 here;
  // an element left out would be 0, which means the first option.
  std::ptrdiff_t first[kKeptCount] = {-1, -1, -1, -1, -1};
  std::vector<std::size_t> forwards;
};

constexpr std::size_t kMaxForwards = 256;
constexpr std::size_t kMaxWarnings = 1000;

}  // namespace

// Appends to `blocks` and does not clear it, which is how included text lands in the place of its
// Include line.
void parse(std::string_view text, const std::optional<fs::path>& base_dir, const std::optional<fs::path>& home,
           int depth, std::vector<HostBlock>& blocks, std::vector<std::string>& warnings, ReadState& state) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    // The keyword ends at the first white space or "=".
    std::size_t end = 0, len = 0;
    bool found = false;
    while (end < line.size()) {
      if (line[end] == '=' || space_at(line, end, len)) {
        found = true;
        break;
      }
      end += len;
    }
    // A line with neither white space nor "=" has a keyword but no value and is ignored.
    if (!found) continue;
    const std::string keyword = ascii_lower(line.substr(0, end));
    std::size_t rest = end;
    // Any mix of "=" and white space is skipped, so "Port 22", "Port=22" and "Port = 22" all leave
    // 22.
    while (rest < line.size()) {
      if (line[rest] == '=') {
        ++rest;
      } else if (space_at(line, rest, len)) {
        rest += len;
      } else {
        break;
      }
    }
    auto args = split_args(trim(line.substr(rest)));
    if (keyword == "host") {
      HostBlock block{{}, {}, false};
      for (auto& a : args) {
        if (a.size() > kMaxPatternBytes) {
          add_once(warnings, "Host patterns longer",
                   "Host patterns longer than " + std::to_string(kMaxPatternBytes) + " characters were skipped");
          continue;
        }
        block.patterns.push_back(std::move(a));
      }
      // Added even when no pattern is left. It then matches no host, but it still collects the
      // options that follow, which would otherwise fall into the block before it.
      blocks.push_back(std::move(block));
    } else if (keyword == "match") {
      add_once(warnings, "Match", "`Match` blocks are not imported");
      // The block is kept as a holder for its options, so that they do not attach to the preceding
      // Host block; the matching code passes over it.
      blocks.push_back(HostBlock{{}, {}, true});
    } else if (keyword == "include") {
      include_line(args, base_dir, home, depth, blocks, warnings, state);
    } else if (is_forward_keyword(keyword)) {
      // Forwards need all their arguments, which are joined again with single spaces; other
      // options keep only the first argument.
      std::string value;
      for (const auto& a : args) {
        if (!value.empty()) value += ' ';
        value += a;
      }
      if (value.empty()) continue;
      last_block(blocks).options.push_back(ConfigOption{keyword, std::move(value)});
    } else {
      if (args.empty()) continue;
      last_block(blocks).options.push_back(ConfigOption{keyword, args[0]});
    }
  }
}

// Starts with a fresh ReadState, so the count of files read and the stack of open files belong to
// one outermost text.
void parse(std::string_view text, const std::optional<fs::path>& base_dir, const std::optional<fs::path>& home,
           int depth, std::vector<HostBlock>& blocks, std::vector<std::string>& warnings) {
  ReadState state;
  parse(text, base_dir, home, depth, blocks, warnings, state);
}

bool block_matches(const HostBlock& block, std::string_view alias) {
  if (block.is_match) return false;
  bool any = false;
  for (const auto& p : block.patterns) {
    if (p.starts_with('!')) {
      if (glob_match(std::string_view(p).substr(1), alias)) return false;
    } else if (glob_match(p, alias)) {
      any = true;
    }
  }
  return any;
}

// `keyword` must be lower case, like the stored ones. The first hit in file order wins: with Port
// 2222 under "web" and Port 22 under a later "*", web gets 2222.
std::optional<std::string> lookup_option(const std::vector<HostBlock>& blocks, std::string_view alias,
                                         std::string_view keyword) {
  for (const auto& b : blocks) {
    if (!block_matches(b, alias)) continue;
    for (const auto& o : b.options)
      if (o.keyword == keyword) return o.value;
  }
  return std::nullopt;
}

std::vector<fs::path> include_glob(const fs::path& dir, std::string_view pattern) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (const auto& entry : it) {
    std::error_code type_ec;
    // The entry's own type: a symbolic link is not followed, even to a regular file.
    if (!entry.is_regular_file(type_ec) || entry.is_symlink(type_ec)) continue;
    if (glob_match(pattern, entry.path().filename().string())) out.push_back(entry.path());
  }
  // Directory order is unspecified, and the order of files decides which setting comes first, so
  // sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<ImportCandidate> candidates(const std::vector<HostBlock>& blocks, const std::optional<fs::path>& home,
                                        std::vector<std::string>& warnings) {
  // Aliases in order of first appearance.
  std::vector<std::string> aliases;
  std::unordered_set<std::string> seen;
  for (const auto& b : blocks) {
    if (b.is_match) continue;
    for (const auto& p : b.patterns) {
      // Negations and wildcard patterns name no single host, so they only lend settings to other
      // aliases.
      if (p.starts_with('!') || has_wildcard(p)) continue;
      if (aliases.size() == kMaxAliases) {
        add_once(warnings, "hosts were read", "Only the first " + std::to_string(kMaxAliases) + " hosts were read");
        break;
      }
      // Compared as written, so "Web" and "web" become two candidates, although block matching
      // below ignores case.
      if (seen.insert(p).second) aliases.push_back(p);
    }
  }

  // Blocks prepared once; blocks of literal patterns only are found through an index by pattern,
  // the others are tried for every alias.
  std::vector<PreparedBlock> prepared(blocks.size());
  std::unordered_map<std::string, std::vector<std::size_t>> by_literal;
  std::vector<std::size_t> general;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].is_match) continue;
    auto& pb = prepared[i];
    for (const auto& p : blocks[i].patterns) {
      const bool negated = p.starts_with('!');
      std::string lowered = unicode_lower(negated ? std::string_view(p).substr(1) : std::string_view(p));
      // One negation or wildcard makes the whole block general, because a lookup by a single
      // pattern could not decide whether it matches.
      if (negated || has_wildcard(lowered)) pb.literal = false;
      pb.patterns.emplace_back(negated, std::move(lowered));
    }
    if (pb.patterns.empty()) continue;
    if (pb.literal) {
      for (const auto& [neg, pat] : pb.patterns) {
        auto& list = by_literal[pat];
        // Guards against a block that repeats a pattern, as in "Host web WEB". Blocks are visited
        // in rising order, so looking at the last entry is enough.
        if (list.empty() || list.back() != i) list.push_back(i);
      }
    } else if (general.size() < kMaxWildcardBlocks) {
      // General blocks are tried for each alias, so their number is limited; options of blocks
      // past the limit have no effect. Literal blocks are not counted.
      general.push_back(i);
    } else {
      add_once(warnings, "wildcard sections",
               "Only the first " + std::to_string(kMaxWildcardBlocks) + " wildcard sections were read");
    }
  }

  // Per block, where the first of each kept setting stands and where its forwards are, so that
  // no alias reads a long block again.
  std::vector<BlockIndex> index(blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto& opts = blocks[i].options;
    for (std::size_t at = 0; at < opts.size(); ++at) {
      const std::string& k = opts[at].keyword;
      if (is_forward_keyword(k)) {
        index[i].forwards.push_back(at);
        continue;
      }
      for (int kept = 0; kept < kKeptCount; ++kept)
        if (k == kKeptNames[kept] && index[i].first[kept] < 0) index[i].first[kept] = static_cast<std::ptrdiff_t>(at);
    }
  }
  bool capped = false;
  // The limit counts the warnings already in the list from reading. The closing note is added
  // once, on top of the limit.
  auto warn = [&](std::string text) {
    if (warnings.size() < kMaxWarnings) {
      warnings.push_back(std::move(text));
    } else if (!capped) {
      capped = true;
      warnings.emplace_back("Further warnings were left out");
    }
  };

  std::vector<ImportCandidate> out;
  out.reserve(aliases.size());
  std::vector<std::size_t> matching;
  for (const auto& alias : aliases) {
    const std::string lowered = unicode_lower(alias);
    matching.clear();
    if (auto it = by_literal.find(lowered); it != by_literal.end())
      matching.insert(matching.end(), it->second.begin(), it->second.end());
    for (std::size_t i : general)
      if (prepared_matches(prepared[i], lowered)) matching.push_back(i);
    // Restores file order, on which "first value wins" rests. If "*.corp" is block 0 and
    // "web.corp" is block 2, the list for web.corp is 2, 0 before sorting and 0, 2 after. A block
    // is either in the index or general, so none appears twice.
    std::sort(matching.begin(), matching.end());

    // The pointer refers into `blocks`, which stays unchanged here; null means that no matching
    // block has the setting.
    auto first = [&](Kept k) -> const std::string* {
      for (std::size_t i : matching)
        if (const auto at = index[i].first[k]; at >= 0) return &blocks[i].options[static_cast<std::size_t>(at)].value;
      return nullptr;
    };

    ImportCandidate c;
    c.name = alias;
    if (const auto* hn = first(kHostName)) {
      std::string host;
      std::string_view v = *hn;
      for (std::size_t i = 0; i < v.size();) {
        // For the alias web, "%h.lan" gives web.lan. Other percent sequences are copied as they
        // stand.
        if (v.compare(i, 2, "%h") == 0) {
          host += alias;
          i += 2;
        } else {
          host += v[i++];
        }
      }
      c.host = std::move(host);
    } else {
      c.host = alias;
    }
    if (const auto* port = first(kPort)) c.port = parse_i64(*port).value_or(22);
    if (const auto* user = first(kUser)) c.username = *user;
    // The first value is chosen before "none" is tested, so an early "none" leaves the field unset
    // even when a later block names a file. The jump host below works the same way.
    if (const auto* id = first(kIdentityFile); id && !equals_none(*id)) c.identity_file = expand_home(*id, home);
    if (const auto* jump = first(kProxyJump); jump && !equals_none(*jump)) c.proxy_jump = *jump;
    // Runs across all matching blocks and includes refused and repeated forwards, so it limits the
    // work per host and not just the number kept.
    std::size_t examined = 0;
    for (std::size_t i : matching) {
      for (std::size_t at : index[i].forwards) {
        if (++examined > kMaxForwards) {
          warn("Only the first " + std::to_string(kMaxForwards) + " forwards of a host were read");
          break;
        }
        const auto& o = blocks[i].options[at];
        auto f = read_forward(o.keyword, o.value);
        if (!f) {
          warn(shown(alias) + ": skipped unsupported forward \"" + shown(o.value) + "\"");
          continue;
        }
        // The same forward can come from several matching blocks, such as "web" and "*"; it is
        // kept once, at its first position.
        if (std::find(c.port_forwards.begin(), c.port_forwards.end(), *f) == c.port_forwards.end())
          c.port_forwards.push_back(std::move(*f));
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace bc::import::ssh_config
