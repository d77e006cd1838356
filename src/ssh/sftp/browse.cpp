/*
 * Lists, creates, renames and removes remote files through a Client, and turns listings into JSON.
 * A listing runs from realpath and read_dir through the name filter and make_entry, then resolves
 * links and sorts, in that order because sorting depends on the final kinds. Removal walks the
 * tree with a stack and deletes the folders afterwards in reverse. Failed requests become messages
 * through sftp_error_message.
 */
#include "ssh/sftp/browse.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>

#include "util/log.hpp"

namespace bc::ssh::sftp {
namespace {

auto log() { return logger("brindlecrest_lib::ssh::sftp"); }

// Replaces ill-formed UTF-8 with U+FFFD: names travel to the user interface as JSON text.
std::string valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // U8_NEXT moves i past what it read and gives a negative c for an ill-formed sequence, so the
    // bytes 61 FF 62 come out as a, U+FFFD, b: five bytes from three.
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.data() + start, static_cast<std::size_t>(i - start));
    }
  }
  return out;
}

// A name for a message: valid UTF-8, with a NUL written out as "\0".
std::string shown_name(std::string_view name) {
  std::string out;
  for (char c : valid_utf8(name)) {
    if (c == '\0')
      out += "\\0";
    else
      out += c;
  }
  return out;
}

// True for empty text, since the loop never runs. Ill-formed bytes count as content, so a path
// holding them is not replaced by ".".
bool blank(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

struct CaseMapDeleter {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

}  // namespace

std::string unicode_lower(std::string_view utf8) {
  // One map per thread, opened on first use and closed when the thread ends, spares reopening it
  // for each name without sharing it between threads.
  thread_local std::unique_ptr<UCaseMap, CaseMapDeleter> map = [] {
    UErrorCode err = U_ZERO_ERROR;
    // "" is the root locale: the default mapping, independent of the user's language.
    return std::unique_ptr<UCaseMap, CaseMapDeleter>(ucasemap_open("", U_FOLD_CASE_DEFAULT, &err));
  }();
  const std::string src = valid_utf8(utf8);
  if (!map) return src;
  // Lower-casing can lengthen text: U+0130 grows from two bytes to three. Twenty of them are 40
  // bytes, the buffer gets 56, and the call reports an overflow with len 60; the second pass then
  // has exactly the room it needs.
  std::string out(src.size() + 16, '\0');
  UErrorCode err = U_ZERO_ERROR;
  int32_t len = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), src.data(),
                                     static_cast<int32_t>(src.size()), &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(len), '\0');
    err = U_ZERO_ERROR;
    len = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), src.data(),
                               static_cast<int32_t>(src.size()), &err);
  }
  // A buffer filled to its last byte, without room for a terminator, yields only a warning, which
  // U_FAILURE does not count as an error.
  if (U_FAILURE(err)) return src;
  out.resize(static_cast<std::size_t>(len));
  return out;
}

std::string_view kind_text(EntryKind k) {
  switch (k) {
    case EntryKind::File: return "file";
    case EntryKind::Dir: return "dir";
    case EntryKind::Symlink: return "symlink";
    case EntryKind::Other: return "other";
  }
  return "other";
}

nlohmann::ordered_json to_json(const SftpEntry& e) {
  nlohmann::ordered_json j;
  j["name"] = e.name;
  j["path"] = e.path;
  j["kind"] = kind_text(e.kind);
  j["size"] = e.size;
  // Absent values are written as null, so the key is there in every entry.
  j["modified"] = e.modified ? nlohmann::ordered_json(*e.modified) : nlohmann::ordered_json(nullptr);
  j["permissions"] = e.permissions ? nlohmann::ordered_json(*e.permissions) : nlohmann::ordered_json(nullptr);
  return j;
}

nlohmann::ordered_json to_json(const SftpListing& l) {
  nlohmann::ordered_json j;
  j["path"] = l.path;
  auto entries = nlohmann::ordered_json::array();
  for (const auto& e : l.entries) entries.push_back(to_json(e));
  j["entries"] = std::move(entries);
  j["hiddenNames"] = l.hidden_names;
  return j;
}

std::string join_remote_path(std::string_view parent, std::string_view name) {
  std::string out(parent);
  if (parent.empty() || parent.back() != '/') out += '/';
  out += name;
  return out;
}

bool compare_entries(const SftpEntry& a, const SftpEntry& b) {
  const bool ad = a.kind == EntryKind::Dir;
  const bool bd = b.kind == EntryKind::Dir;
  if (ad != bd) return ad;
  // std::string's operator< compares as unsigned bytes (char_traits<char>::lt), shorter first.
  return unicode_lower(a.name) < unicode_lower(b.name);
}

EntryKind kind_of(const Attrs& a) {
  // Without permissions there are no type bits to read, and this check is what allows the
  // unchecked dereference of file_type() below.
  if (!a.permissions) return EntryKind::Other;
  switch (*a.file_type()) {
    case kTypeRegular: return EntryKind::File;
    case kTypeDirectory: return EntryKind::Dir;
    case kTypeSymlink: return EntryKind::Symlink;
    default: return EntryKind::Other;
  }
}

SftpEntry make_entry(std::string_view dir, const NameEntry& n) {
  SftpEntry e;
  e.name = valid_utf8(n.name);
  e.path = join_remote_path(dir, e.name);
  e.kind = kind_of(n.attrs);
  e.size = n.attrs.size.value_or(0);
  if (n.attrs.mtime) e.modified = std::uint64_t{*n.attrs.mtime};
  // Drops the file type bits and keeps setuid, setgid and sticky along with the rwx bits: 0100644
  // becomes 0644.
  if (n.attrs.permissions) e.permissions = *n.attrs.permissions & 07777;
  return e;
}

bool usable_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

asio::awaitable<Result<SftpListing>> list_directory(Client& client, std::string path) {
  if (path.empty() || blank(path)) path = ".";
  auto canonical = co_await client.realpath(path);
  if (!canonical) co_return fail(sftp_error_message(canonical.error()));
  auto names = co_await client.read_dir(*canonical);
  if (!names) co_return fail(sftp_error_message(names.error()));

  SftpListing listing;
  listing.path = std::move(*canonical);
  for (const auto& n : *names) {
    // Skipped before the name check, which would refuse them too and count them as hidden.
    if (n.name == "." || n.name == "..") continue;
    if (!usable_name(n.name)) {
      ++listing.hidden_names;
      continue;
    }
    listing.entries.push_back(make_entry(listing.path, n));
  }
  if (listing.hidden_names > 0) {
    log()->warn("sftp: {} entries of {} have names that are not file names; they are not listed", listing.hidden_names,
                log_text(listing.path));
  }
  // One request per link, one at a time: a link that leads to a directory is browsed as one.
  for (auto& e : listing.entries) {
    if (e.kind != EntryKind::Symlink) continue;
    // stat follows the link, where the listing described the link itself. A target that can't be
    // read leaves the entry a symlink and doesn't fail the listing; size, time and permissions
    // stay as listed.
    auto target = co_await client.stat(e.path);
    if (target && target->is_dir()) e.kind = EntryKind::Dir;
  }
  // Sorting keys are computed once per entry, not once per comparison.
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(listing.entries.size());
  for (std::size_t i = 0; i < listing.entries.size(); ++i) keys.emplace_back(unicode_lower(listing.entries[i].name), i);
  // Gives the same order as compare_entries, so the two must change together. A file "b", a folder
  // "Src" and a file "A" come out as Src, A, b.
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& x, const auto& y) {
    const bool xd = listing.entries[x.second].kind == EntryKind::Dir;
    const bool yd = listing.entries[y.second].kind == EntryKind::Dir;
    if (xd != yd) return xd;
    return x.first < y.first;
  });
  std::vector<SftpEntry> sorted;
  sorted.reserve(keys.size());
  // Moved only now, because the comparator reads the entries by index. Each index occurs once in
  // keys, so no entry is moved twice.
  for (const auto& k : keys) sorted.push_back(std::move(listing.entries[k.second]));
  listing.entries = std::move(sorted);
  co_return listing;
}

asio::awaitable<Result<void>> make_directory(Client& client, std::string path) {
  auto r = co_await client.mkdir(std::move(path));
  if (!r) co_return fail(sftp_error_message(r.error()));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> rename_entry(Client& client, std::string from, std::string to) {
  // Plain SSH_FXP_RENAME may replace an existing target on some servers: refuse first.
  auto existing = co_await client.stat(to);
  if (existing) co_return fail(AppError::validation(to + " already exists"));
  auto r = co_await client.rename(std::move(from), std::move(to));
  if (!r) co_return fail(sftp_error_message(r.error()));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> remove_path(Client& client, std::string path) {
  // lstat describes a link itself, so a link to a folder takes the single remove below and its
  // target is left alone.
  auto attrs = co_await client.lstat(path);
  if (!attrs) co_return fail(sftp_error_message(attrs.error()));
  if (!attrs->is_dir()) {
    auto r = co_await client.remove(path);
    if (!r) co_return fail(sftp_error_message(r.error()));
    co_return Result<void>{};
  }

  struct Dir {
    std::string path;
    std::size_t parent;  // index in `dirs`, npos for the top
    bool keep = false;   // holds an entry that was not removed
  };
  constexpr std::size_t npos = static_cast<std::size_t>(-1);
  std::vector<Dir> dirs;                                                 // in the order they were emptied
  std::vector<std::pair<std::string, std::size_t>> stack{{path, npos}};  // path, parent index
  std::vector<std::string> skipped;

  // A folder enters dirs before any folder inside it: for a top folder holding a and b, dirs
  // becomes top, b, a, and the reverse walk later removes a, b, then top.
  while (!stack.empty()) {
    auto [dir, parent] = std::move(stack.back());
    stack.pop_back();
    auto names = co_await client.read_dir(dir);
    if (!names) co_return fail(sftp_error_message(names.error()));
    const std::size_t self = dirs.size();
    dirs.push_back(Dir{dir, parent});
    for (const auto& n : *names) {
      if (n.name == "." || n.name == "..") continue;
      // Joined to its folder, such a name would point somewhere else.
      if (!usable_name(n.name)) {
        const std::string shown = shown_name(n.name);
        log()->warn("sftp: not removing an entry with an unusable name \"{}\" in {}", log_text(n.name), log_text(dir));
        skipped.push_back("\"" + shown + "\" in " + dir);
        // Marks the folder and its ancestors as staying, since none of them will be empty. The
        // walk can stop at the first one already marked, because the walk that marked it went on
        // to the top.
        for (std::size_t i = self; i != npos && !dirs[i].keep; i = dirs[i].parent) dirs[i].keep = true;
        continue;
      }
      std::string child = join_remote_path(dir, n.name);
      if (n.attrs.is_dir()) {
        stack.emplace_back(std::move(child), self);
      } else {
        auto r = co_await client.remove(child);
        // The first failed request ends the removal; what was deleted before it stays deleted.
        if (!r) co_return fail(sftp_error_message(r.error()));
      }
    }
  }
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    if (it->keep) continue;
    auto r = co_await client.rmdir(it->path);
    if (!r) co_return fail(sftp_error_message(r.error()));
  }
  // Checked last, so the rest of the tree is already gone when this failure is reported.
  if (!skipped.empty()) {
    std::string list;
    // Names at most five entries: seven skipped ones give five names and then an ellipsis.
    for (std::size_t i = 0; i < skipped.size() && i < 5; ++i) list += (i ? ", " : "") + skipped[i];
    if (skipped.size() > 5) list += ", …";
    co_return fail(AppError::ssh("Some entries were left in place because their names can't be used safely: " + list));
  }
  co_return Result<void>{};
}

}  // namespace bc::ssh::sftp
