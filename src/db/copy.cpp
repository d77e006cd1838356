#include "db/copy.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "db/connections.hpp"
#include "db/credentials.hpp"
#include "db/tags.hpp"
#include "db/teams.hpp"
#include "util/time.hpp"
#include "util/ulid.hpp"
#include "vault/vault.hpp"

namespace bc::db::copy {

namespace {

using connections::Connection;

struct CredentialCopy {
  std::string new_id;
  credentials::Credential source;
  std::optional<std::vector<std::uint8_t>> sealed;  // sealed for the target and the new id
};

bool ascii_iequal(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

Result<CopyResult> copy_connections(const Pool& pool, const std::shared_ptr<vault::Vault>& vault,
                                    std::span<const std::string> ids, std::string_view target_in) {
  CopyResult result;
  BC_TRY(const std::string target, teams::resolve_team(pool, std::optional<std::string>(target_in)));
  BC_TRY_VOID(teams::require_write_access(pool, target));

  BC_TRY(auto lease, pool.acquire());
  db::Connection& conn = *lease;

  // The jump-host closure, depth first; the first given id is taken last.
  std::vector<Connection> list;
  {
    std::vector<std::string> stack(ids.begin(), ids.end());
    std::unordered_set<std::string> seen;
    while (!stack.empty()) {
      std::string id = std::move(stack.back());
      stack.pop_back();
      if (!seen.insert(id).second) continue;
      auto c = connections::get_connection(conn, id);
      if (!c) continue;
      if (c->team_id == target) continue;
      if (c->jump_host_id) stack.push_back(*c->jump_host_id);
      list.push_back(std::move(*c));
    }
  }
  if (list.empty()) return fail(AppError::validation("Those connections are already in that workspace"));

  // Tags first, each in a transaction of its own: matched by name in the target or created there.
  std::unordered_map<std::string, std::string> tag_map;
  {
    std::set<std::string> used;  // ascending by the id text
    for (const auto& c : list) used.insert(c.tag_ids.begin(), c.tag_ids.end());
    if (!used.empty()) {
      BC_TRY(auto all, tags::list_tags(pool, std::nullopt));
      BC_TRY(auto in_target, tags::list_tags(pool, std::optional<std::string>(target)));
      std::unordered_map<std::string_view, const tags::Tag*> by_id;
      for (const auto& t : all) by_id.emplace(t.id, &t);
      for (const auto& id : used) {
        auto it = by_id.find(id);
        if (it == by_id.end()) continue;
        const tags::Tag& source = *it->second;
        const bool existed = std::ranges::any_of(in_target, [&](const tags::Tag& t) {
          return ascii_iequal(t.key, source.key) && ascii_iequal(t.value, source.value);
        });
        BC_TRY(auto made, tags::create_tag(pool, tags::TagInput{target, source.key, source.value, source.color}));
        if (!existed) ++result.tags;
        tag_map.emplace(id, std::move(made.id));
      }
    }
  }

  // Credentials: one copy per source credential, its secret sealed anew before the transaction.
  std::unordered_map<std::string, std::string> credential_map;
  std::vector<CredentialCopy> credential_copies;
  for (const auto& c : list) {
    if (!c.credential_id || credential_map.contains(*c.credential_id)) continue;
    auto source = credentials::get_credential(conn, *c.credential_id);
    if (!source) continue;  // unreadable: not copied; a later connection using it tries again
    CredentialCopy copy{new_ulid(), std::move(*source), std::nullopt};
    if (copy.source.has_secret) {
      if (!vault) return fail(AppError::crypto(std::string(vault::kLockedText)));
      // The opened secret lives only in wiping buffers: read, rewritten compactly and sealed for
      // the target workspace bound to the new id.
      BC_TRY(auto secret, credentials::read_secret(pool, *vault, copy.source.id));
      BC_TRY(copy.sealed, credentials::seal_secret(*vault, target, copy.new_id, std::move(secret)));
    }
    credential_map.emplace(copy.source.id, copy.new_id);
    credential_copies.push_back(std::move(copy));
  }

  const std::int64_t now = now_ms();
  std::unordered_map<std::string, std::string> connection_map;
  for (const auto& c : list) connection_map.emplace(c.id, new_ulid());

  {
    BC_TRY(auto tx, Transaction::begin(conn, Transaction::Mode::Immediate));
    // Rows may refer to rows inserted after them; the keys are checked at the commit.
    BC_TRY_VOID(conn.exec("PRAGMA defer_foreign_keys = ON"));
    // The right may have been taken away while the tags and secrets were prepared.
    BC_TRY_VOID(teams::require_write_access(conn, target));
    for (const auto& copy : credential_copies) {
      const auto& s = copy.source;
      BC_TRY(auto st, conn.prepare("INSERT INTO credentials (id, team_id, name, cred_type, username, encrypted_secret, "
                                   "public_key, fingerprint, has_passphrase, created_at, updated_at) "
                                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
      st.bind_all(copy.new_id, target, s.name, credentials::cred_type_text(s.cred_type), s.username, copy.sealed,
                  s.public_key, s.fingerprint, s.has_passphrase, now, now);
      BC_TRY_VOID(st.run());
      ++result.credentials;
    }
    // Jump hosts were taken after the connections that reach them: insert them first.
    std::ranges::reverse(list);
    std::vector<std::string> wanted;
    for (const auto& c : list) {
      const std::string& new_id = connection_map.at(c.id);
      std::optional<std::string> credential_id;
      if (c.credential_id)
        if (auto it = credential_map.find(*c.credential_id); it != credential_map.end()) credential_id = it->second;
      std::optional<std::string> jump_host_id;
      if (c.jump_host_id)
        if (auto it = connection_map.find(*c.jump_host_id); it != connection_map.end()) jump_host_id = it->second;
      BC_TRY_VOID(conn.run("INSERT INTO connections (id, team_id, name, host, port, username, credential_id, "
                           "jump_host_id, notes, port_forwards, created_at, updated_at) "
                           "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           new_id, target, c.name, c.host, c.port, c.username, credential_id, jump_host_id, c.notes,
                           connections::forwards_to_text(c.port_forwards), now, now));
      wanted.clear();
      for (const auto& tag_id : c.tag_ids)
        if (auto it = tag_map.find(tag_id); it != tag_map.end()) wanted.push_back(it->second);
      BC_TRY_VOID(tags::set_connection_tags(conn, new_id, target, wanted, now));
      ++result.connections;
    }
    BC_TRY_VOID(tx.commit());
  }
  return result;
}

}  // namespace bc::db::copy
