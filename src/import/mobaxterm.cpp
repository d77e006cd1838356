/*
 * Turns the text of a session file into import candidates in a single pass over its lines. The
 * pass carries two pieces of state: whether the current section holds bookmarks, and the tags of
 * that section's folder, which are copied into the sessions that follow. A session value is cut at
 * '#' to find its type and then at '%' to find its fields by position. Lines that do not fit are
 * passed over, so malformed input yields fewer candidates and not an error.
 */
#include "import/mobaxterm.hpp"

#include "import/text.hpp"

namespace bc::import::mobaxterm {

namespace {

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// Empty pieces are kept, because the caller finds fields by position: "a%%b" gives three pieces,
// and an empty string gives one empty piece. The pieces point into `s`.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

}  // namespace

std::vector<std::string> folder_tags(std::string_view path) {
  std::vector<std::string> out;
  for (std::string_view segment : split(path, '\\')) {
    const std::u32string lowered = to_u32(unicode_lower(trim_unicode(segment)));
    std::string label;
    for (char32_t c : lowered) {
      if (is_space(c) || c == U'/') {
        // A run of spaces and slashes becomes one dash: "Web / DB" gives web-db.
        if (!label.ends_with('-')) label += '-';
      } else if (c == U',' || c == U':') {
        continue;
      } else {
        append_utf8(label, c);
      }
    }
    std::string_view v = label;
    while (!v.empty() && v.front() == '-') v.remove_prefix(1);
    while (!v.empty() && v.back() == '-') v.remove_suffix(1);
    // A segment made only of separators or dropped characters is empty by now and gives no tag.
    if (!v.empty()) out.emplace_back(v);
  }
  return out;
}

Parsed parse(std::string_view text, const std::optional<std::filesystem::path>& home) {
  Parsed out;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  bool bookmarks = false;
  std::vector<std::string> folder;
  std::size_t non_ssh = 0;
  std::size_t pos = 0;
  // When no newline is left, `pos` becomes size + 1, so a last line without a newline is still
  // read once and the loop then ends.
  while (pos <= text.size()) {
    const auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_unicode(line);
    if (line.empty()) continue;
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      // Only the start of the section name is compared, so numbered bookmark sections count too.
      // Clearing the folder keeps one section's tags out of the next.
      bookmarks = line.substr(1, line.size() - 2).starts_with("Bookmarks");
      folder.clear();
      continue;
    }
    if (!bookmarks) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    const std::string_view raw_value = line.substr(eq + 1);
    if (key == "SubRep") {
      folder = folder_tags(raw_value);
      continue;
    }
    if (key == "ImgNum") continue;
    const std::string_view name = trim_unicode(key);
    const std::string_view value = trim_unicode(raw_value);
    const auto hash1 = value.find('#');
    if (hash1 == std::string_view::npos) continue;
    const auto hash2 = value.find('#', hash1 + 1);
    // In "#109#0%web%2222%root" the type is 109 and the fields are 0, web, 2222 and root; text
    // before the first '#' is ignored.
    const std::string_view type =
        value.substr(hash1 + 1, hash2 == std::string_view::npos ? std::string_view::npos : hash2 - hash1 - 1);
    if (type != "109") {
      ++non_ssh;
      continue;
    }
    std::string_view params_text;
    if (hash2 != std::string_view::npos) {
      const auto hash3 = value.find('#', hash2 + 1);
      params_text =
          value.substr(hash2 + 1, hash3 == std::string_view::npos ? std::string_view::npos : hash3 - hash2 - 1);
    }
    const auto params = split(params_text, '%');
    if (params.size() < 2) continue;
    const std::string_view host = trim_unicode(params[1]);
    if (host.empty()) continue;
    ImportCandidate c;
    c.name = std::string(name);
    c.host = std::string(host);
    // A port that does not parse becomes 22; with fewer than three fields the candidate's default
    // stays.
    if (params.size() >= 3) c.port = parse_i64(trim_unicode(params[2])).value_or(22);
    if (params.size() >= 4) {
      const std::string_view user = trim_unicode(params[3]);
      if (!user.empty()) c.username = std::string(user);
    }
    if (params.size() >= 15) {
      std::string key(trim_unicode(params[14]));
      if (!key.empty()) {
        replace_all(key, "_CurrentDrive_", "C:");
        // Without a home directory the marker stays in the path as written.
        if (home) replace_all(key, "_ProfileDir_", home->string());
        c.identity_file = std::move(key);
      }
    }
    c.tags = folder;
    out.candidates.push_back(std::move(c));
  }
  if (non_ssh > 0)
    out.warnings.push_back("Skipped " + std::to_string(non_ssh) + " non-SSH session(s) (RDP, VNC, Telnet, \u2026)");
  return out;
}

}  // namespace bc::import::mobaxterm
