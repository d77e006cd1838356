/*
 * Turns stored connections into one text, a JSON document or OpenSSH client configuration, and can
 * write it to disk. write_export calls render_export, which lists connections and tags from the
 * pool and passes them to render; render does no I/O and works from its arguments alone. Both
 * renderers get the full connection list beside the selected one, because a selected connection
 * can name a jump host that was not selected. In the configuration form, stored text passes
 * through config_argument, alias_base or text::visible before it reaches the output.
 */
#include "import/export.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <unordered_map>
#include <unordered_set>

#include "db/connections.hpp"
#include "db/tags.hpp"
#include "import/text.hpp"
#include "ssh/session/external.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace bc::import {

namespace {

using json = nlohmann::ordered_json;
using db::connections::Connection;
using db::connections::ForwardKind;

// Covers the C0 and C1 controls, DEL and the separators U+2028 and U+2029. config_argument refuses
// a value holding one of them, since a line break inside a value would begin a new configuration
// line.
bool is_control(char32_t c) { return c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f) || c == 0x2028 || c == 0x2029; }

// An id without a label in the map is skipped silently. Sorting makes the output independent of
// the order in tag_ids.
std::vector<std::string> labels_of(const Connection& c, const std::unordered_map<std::string, std::string>& by_id) {
  std::vector<std::string> out;
  for (const auto& id : c.tag_ids)
    if (auto it = by_id.find(id); it != by_id.end()) out.push_back(it->second);
  std::sort(out.begin(), out.end());
  return out;
}

// No ids means all connections, while an empty id list selects nothing. The result keeps the order
// of all, a repeated id gives one entry and an unknown id gives none. The pointers refer into all,
// which must outlive them.
std::vector<const Connection*> select(const std::vector<Connection>& all,
                                      const std::optional<std::vector<std::string>>& ids) {
  std::vector<const Connection*> out;
  if (!ids) {
    for (const auto& c : all) out.push_back(&c);
    return out;
  }
  const std::unordered_set<std::string> wanted(ids->begin(), ids->end());
  for (const auto& c : all)
    if (wanted.contains(c.id)) out.push_back(&c);
  return out;
}

std::string render_json(const std::vector<Connection>& all, const std::vector<const Connection*>& selected,
                        const std::unordered_map<std::string, std::string>& labels, std::int64_t exported_at) {
  // Jump hosts are exported by name because ids stay out of the file. The map covers all
  // connections, so a jump host outside the selection is still named.
  std::unordered_map<std::string, const std::string*> names;
  for (const auto& c : all) names.emplace(c.id, &c.name);
  json list = json::array();
  for (const Connection* c : selected) {
    json forwards = json::array();
    for (const auto& f : c->port_forwards) forwards.push_back(db::connections::to_json(f));
    json e = json::object();
    e["name"] = c->name;
    e["host"] = c->host;
    e["port"] = c->port;
    e["username"] = c->username ? json(*c->username) : json(nullptr);
    e["tags"] = labels_of(*c, labels);
    e["notes"] = c->notes;
    const std::string* jump = nullptr;
    if (c->jump_host_id)
      if (auto it = names.find(*c->jump_host_id); it != names.end()) jump = it->second;
    e["jumpHost"] = jump ? json(*jump) : json(nullptr);
    e["portForwards"] = std::move(forwards);
    list.push_back(std::move(e));
  }
  json doc = json::object();
  doc["format"] = "brindlecrest-export";
  doc["version"] = 1;
  doc["exportedAt"] = exported_at;
  doc["connections"] = std::move(list);
  // The replace handler turns invalid UTF-8 into U+FFFD; with the library's default handler, dump
  // would throw on the first bad byte of a stored name or note.
  return doc.dump(2, ' ', false, json::error_handler_t::replace);
}

// One option line of one or more arguments, or a comment when one of them cannot be written.
void option_line(std::string& out, std::string_view keyword, std::initializer_list<std::string_view> values) {
  // The line is built apart from out, so a refusal at the second argument leaves no half-written
  // option behind.
  std::string line = "    " + std::string(keyword);
  for (std::string_view v : values) {
    auto arg = config_argument(v);
    if (!arg) {
      // Names the keyword but not the value: a line break in the value would end the comment and
      // put the rest into the file as configuration.
      out += "    # ";
      out += keyword;
      out += " left out: its value cannot be written safely\n";
      return;
    }
    line += ' ';
    line += *arg;
  }
  out += line;
  out += '\n';
}

std::string render_ssh_config(const std::vector<Connection>& all, const std::vector<const Connection*>& selected,
                              const std::unordered_map<std::string, std::string>& labels) {
  // Aliases are unique: a generated "{base}-{n}" that another connection already has as its
  // alias moves on to the next number, so that every Host line (and every ProxyJump naming it)
  // reaches its own connection.
  std::unordered_map<std::string, std::string> aliases;
  std::unordered_map<std::string, std::size_t> counters;
  std::unordered_set<std::string> taken;
  // Aliases are given out over all connections, not just the selected ones, so the same stored
  // list gives a connection the same alias whatever is selected.
  for (const auto& c : all) {
    const std::string base = alias_base(c.name);
    std::size_t& n = counters[base];
    // For names "web", "web", "web-2" in this order: the first takes "web", the second "web-2";
    // the third has the base "web-2", finds it taken and becomes "web-2-2". n refers into
    // counters, so numbers passed over are not tried again for that base.
    std::string alias = ++n == 1 ? base : base + "-" + std::to_string(n);
    while (taken.contains(alias)) alias = base + "-" + std::to_string(++n);
    taken.insert(alias);
    aliases.emplace(c.id, std::move(alias));
  }
  // Connections whose block is left out (a host name that cannot be written).
  std::unordered_set<std::string> left_out;
  // Filled before any block is written, because a connection may name a jump host that comes later
  // in the list.
  for (const auto& c : all)
    if (!config_argument(c.host)) left_out.insert(c.id);
  std::string out = "# Exported from Brindlecrest. Credentials are not included.\n";
  for (const Connection* c : selected) {
    // The lookup cannot miss: selected points into all, and the loop above stored an alias for
    // every id in it.
    const std::string& alias = aliases.at(c->id);
    const auto host = config_argument(c->host);
    if (!host) {
      // Without its host name the block would connect to the alias itself: the whole block stays out.
      out += "\n# Host " + alias + " left out: its host name cannot be written safely\n";
      continue;
    }
    // The host already carries its quotes if it needs them. The alias needs none, and as
    // alias_base drops "*", "?" and "!", it cannot act as a Host pattern.
    out += "\nHost " + alias + "\n    HostName " + *host + "\n";
    if (c->username) option_line(out, "User", {*c->username});
    if (c->port != 22) out += "    Port " + std::to_string(c->port) + "\n";
    if (c->jump_host_id) {
      // Tested first because a left-out connection has an alias too: the lookup below would find
      // it and name a Host block that is not in the file.
      if (left_out.contains(*c->jump_host_id))
        out += "    # ProxyJump left out: its jump host cannot be written safely\n";
      else if (auto it = aliases.find(*c->jump_host_id); it != aliases.end())
        out += "    ProxyJump " + it->second + "\n";
    }
    for (const auto& f : c->port_forwards) {
      switch (f.kind) {
        case ForwardKind::Local:
          option_line(out, "LocalForward", {ssh::external::format_bind(f), ssh::external::format_destination(f)});
          break;
        case ForwardKind::Remote:
          option_line(out, "RemoteForward", {ssh::external::format_bind(f), ssh::external::format_destination(f)});
          break;
        // A dynamic forward has no fixed destination, so it takes the listening side alone.
        case ForwardKind::Dynamic: option_line(out, "DynamicForward", {ssh::external::format_bind(f)}); break;
      }
    }
    const auto tags = labels_of(*c, labels);
    if (!tags.empty()) {
      out += "    # tags:";
      for (const auto& t : tags) out += " " + text::visible(t, text::Layout::Line);
      out += "\n";
    }
  }
  return out;
}

}  // namespace

// Names match exactly, case included. {"json": null} gives Json; {"json": 1} or an object with two
// members gives none.
std::optional<ExportFormat> read_export_format(const json& v) {
  std::string name;
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    name = v.begin().key();
  } else {
    return std::nullopt;
  }
  if (name == "ssh_config") return ExportFormat::SshConfig;
  if (name == "json") return ExportFormat::Json;
  return std::nullopt;
}

std::string tag_label(const db::tags::Tag& tag) { return db::tags::label(tag.key, tag.value); }

std::optional<std::string> config_argument(std::string_view value) {
  const std::u32string cps = to_u32(value);
  // An empty value needs quotes to count as an argument at all. A leading "=" would be read as the
  // separator of the "Keyword=value" form and lost from the value.
  bool quote = value.empty() || value.front() == '-' || value.front() == '=';
  for (char32_t c : cps) {
    // Quoting cannot help here, as a double quote would close the argument early. So "my host"
    // comes back in quotes, while a value containing a quote gives none.
    if (is_control(c) || c == U'"' || c == U'\uFFFD') return std::nullopt;
    if (is_space(c) || c == U'#') quote = true;
  }
  if (!quote) return std::string(value);
  return "\"" + std::string(value) + "\"";
}

std::string alias_base(std::string_view name) {
  std::string joined;
  std::string piece;
  const std::u32string cps = to_u32(name);
  // Joins non-empty pieces only, so leading, trailing and repeated white space add no "-".
  auto flush = [&] {
    if (piece.empty()) return;
    if (!joined.empty()) joined += '-';
    joined += piece;
    piece.clear();
  };
  for (char32_t c : cps) {
    if (is_space(c)) {
      flush();
    } else {
      append_utf8(piece, c);
    }
  }
  flush();
  std::string safe;
  // Lower-casing comes before the filter, which accepts no ASCII capitals. " Web  Server (EU)"
  // becomes "Web-Server-(EU)", then "web-server-(eu)", then "web-server-eu". Letters and digits
  // outside ASCII stay.
  for (char32_t c : to_u32(unicode_lower(joined))) {
    if (c < 0x80 ? ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.')
                 : (u_isalnum(static_cast<UChar32>(c)) != 0))
      append_utf8(safe, c);
  }
  // A leading "-" would make the alias look like an option on a command line. "-.db" becomes "db",
  // and "***" is left empty and becomes "host".
  std::string_view v = safe;
  while (!v.empty() && (v.front() == '-' || v.front() == '.')) v.remove_prefix(1);
  return v.empty() ? std::string("host") : std::string(v);
}

Rendered render(ExportFormat format, const std::vector<Connection>& connections, const std::vector<db::tags::Tag>& tags,
                const std::optional<std::vector<std::string>>& ids, std::int64_t exported_at) {
  std::unordered_map<std::string, std::string> labels;
  for (const auto& t : tags) labels.emplace(t.id, tag_label(t));
  const auto selected = select(connections, ids);
  Rendered r;
  // Counts the selection, so a connection whose Host block is replaced by a comment is included.
  r.count = selected.size();
  r.text = format == ExportFormat::Json ? render_json(connections, selected, labels, exported_at)
                                        : render_ssh_config(connections, selected, labels);
  return r;
}

Result<Rendered> render_export(const db::Pool& pool, ExportFormat format,
                               const std::optional<std::vector<std::string>>& ids) {
  BC_TRY(auto connections, db::connections::list_connections(pool, std::nullopt));
  BC_TRY(auto tags, db::tags::list_tags(pool, std::nullopt));
  return render(format, connections, tags, ids, now_ms());
}

Result<std::size_t> write_export(const db::Pool& pool, ExportFormat format,
                                 const std::optional<std::vector<std::string>>& ids, const std::string& path) {
  // Rendering comes before the open, which truncates: a failed database read leaves an existing
  // file untouched.
  BC_TRY(auto rendered, render_export(pool, format, ids));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail(AppError::io(std::strerror(errno)));
  out.write(rendered.text.data(), static_cast<std::streamsize>(rendered.text.size()));
  // Pushes the buffered bytes out now, so that a full disk shows up in the test below instead of
  // being lost in the destructor.
  out.flush();
  if (!out) return fail(AppError::io(std::strerror(errno)));
  return rendered.count;
}

}  // namespace bc::import
