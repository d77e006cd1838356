#pragma once
// A seeded random history of signed operations for a Personal workspace and a team, and devices
// that receive it in different orders. Used by the convergence property (tests) and its longer run
// (bench).
//
// The history: the Personal workspace's owner writes from two devices of its own; a stranger and a
// forger write too (refused). In the team, the founder adds, promotes, demotes and removes
// members, wraps keys and renames the team; members who may write insert, update, delete and
// restore connections, tags, credentials, known hosts and tag links; members who may not write
// (readers, removed members), a stranger and a forger update and delete existing records (never
// counting). Tags repeat key and value in other letter cases, so duplicates arise and are merged.
//
// Every operation names the operations its author had seen (its own previous one, the team's
// founding, its author's membership, the records it refers to): a device receives the history in
// a random order that respects these, as sync delivers each log in its order, split into batches
// with repeats. Records are inserted only by authors who may write at that point, so an insert
// never counts for a while and then stops; updates by others may, and are undone by the rebuild.
// The stranger also inserts credentials and tags in the team, which never count, and writers
// refer to them (a connection's credential, a tag link): those references wait for a record that
// never comes. Some references to records of the owner's other device are not tied to their
// insert, so they may arrive before it.
#include <nlohmann/json.hpp>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "membership/remote_ops.hpp"
#include "membership/team_keys.hpp"
#include "oplog/apply.hpp"
#include "oplog/flush.hpp"
#include "oplog/rebuild.hpp"
#include "oplog/tables.hpp"
#include "support/oplog_fixture.hpp"
#include "support/temp_dir.hpp"
#include "util/hex.hpp"
#include "util/runtime.hpp"
#include "vault/keywrap.hpp"

namespace bc::test::history {

using json = nlohmann::json;

struct GenOp {
  oplog::Op op;
  std::vector<std::size_t> deps;  // indexes of operations that come first in every log
};

// The actors: the owner of the Personal workspace (the devices' user), the team's founder, four
// members, a stranger who is never a member.
struct Cast {
  Cast()
      : owner_keys(make_keys("OWNER", 0x31)),
        founder(make_keys("FOUNDER", 0x32)),
        stranger(make_keys("STRANGER", 0x33)) {
    for (int i = 0; i < 2; ++i)
      owner_devices.push_back(vault::KeySet::from_secret(owner_keys.user_id(), "DOWNER" + std::to_string(i),
                                                         std::vector<std::uint8_t>(64, 0x31)));
    for (int i = 0; i < 4; ++i)
      members.push_back(make_keys("M" + std::to_string(i), static_cast<std::uint8_t>(0x40 + i)));
    personal = "01HZPERSONAL00000000000000";
    team = team_id_for(founder, "01HZTEAMX000000000000000000");
  }
  vault::KeySet owner_keys;
  std::vector<vault::KeySet> owner_devices;
  vault::KeySet founder;
  std::vector<vault::KeySet> members;
  vault::KeySet stranger;
  std::string personal;
  std::string team;
};

// The Personal workspace's founding operations: its row and the owner's key, every device holds
// them before the history starts (as a pairing grant brings them).
inline std::vector<oplog::Op> personal_founding(const Cast& cast) {
  std::vector<std::uint8_t> key(32, 0x5a);
  auto wrapped = security::wrap_key(cast.owner_keys.encryption_public(), key, membership::wrap_label(cast.personal, 1));
  return {
      make_op(cast.owner_devices[0], "00PERSONAL0", cast.personal, "teams", cast.personal, "INSERT",
              {{"name", "Personal"}, {"is_personal", 1}, {"key_version", 1}, {"created_at", 1}, {"is_deleted", 0}}, 10),
      make_op(cast.owner_devices[0], "00PERSONAL1", cast.personal, "team_keys", "1:" + cast.owner_keys.user_id(),
              "INSERT",
              {{"key_version", 1},
               {"recipient_user_id", cast.owner_keys.user_id()},
               {"wrapped_key", hex_encode(*wrapped)},
               {"created_by", cast.owner_keys.user_id()},
               {"created_at", 1}},
              11),
  };
}

class Generator {
public:
  Generator(const Cast& cast, std::uint64_t seed) : cast_(cast), rng_(seed) {}

  std::vector<GenOp> run(int steps) {
    found_team();
    for (int i = 0; i < steps; ++i) step();
    return std::move(ops_);
  }

private:
  using Role = db::teams::Role;
  struct Rec {
    std::string id;
    std::size_t insert_op;
  };
  struct Ws {
    std::vector<Rec> conns, tags, creds, hosts;
    std::map<std::string, std::size_t> links;  // "C:T" -> insert op
    std::vector<Rec> ghost_creds, ghost_tags;  // inserted by the stranger: never counting
  };
  struct Member {
    std::optional<Role> role;
    bool known = false;                    // has a membership state (added once)
    std::optional<std::size_t> last_move;  // its latest membership operation
  };

  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }
  std::string new_op_id() {
    static const char* digits = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    std::string id = "OP";
    for (int i = 0; i < 16; ++i) id.push_back(digits[pick(32)]);
    return id;
  }

  // The author's own log order, then the given operations.
  std::size_t emit(const vault::KeySet& author, const std::string& ws, const std::string& table,
                   const std::string& record, const std::string& action, const json& payload,
                   std::vector<std::size_t> deps, bool forged = false, bool shared_wall = false) {
    // A tie never follows a membership change: positions around those are always ordered.
    if (!shared_wall || after_membership_) wall_ += 1 + pick(3);
    after_membership_ = table == "team_members";
    auto op = make_op(author, new_op_id(), ws, table, record, action, payload, wall_);
    if (forged) {
      const auto sig = cast_.stranger.sign(op.signing_bytes());
      op.signature.assign(sig.begin(), sig.end());
    }
    const std::string self = author.user_id() + "/" + author.device_id();
    if (auto it = last_by_.find(self); it != last_by_.end()) deps.push_back(it->second);
    const std::size_t index = ops_.size();
    ops_.push_back({std::move(op), std::move(deps)});
    last_by_[self] = index;
    return index;
  }

  void found_team() {
    const auto& f = cast_.founder;
    emit(f, cast_.team, "teams", cast_.team, "INSERT",
         {{"name", "Ops"}, {"created_at", 1}, {"is_personal", 0}, {"key_version", 1}}, {});
    emit(f, cast_.team, "team_members", f.user_id(), "INSERT", member_payload(f, "ADMIN", f.user_id()), {});
    founded_ = emit(f, cast_.team, "team_keys", "1:" + f.user_id(), "INSERT", key_payload(1, f.user_id()), {});
  }

  json key_payload(int version, const std::string& recipient) {
    std::string wrapped(160, '0');
    for (auto& ch : wrapped) ch = "0123456789ABCDEF"[pick(16)];
    return {{"key_version", version},
            {"recipient_user_id", recipient},
            {"wrapped_key", wrapped},
            {"created_by", cast_.founder.user_id()},
            {"created_at", 1}};
  }

  static bool writes(const std::optional<Role>& r) { return r == Role::Editor || r == Role::Admin; }

  void step() {
    const int kind = static_cast<int>(pick(100));
    if (kind < 35)
      personal_step();
    else if (kind < 50)
      membership_step();
    else if (kind < 85)
      team_write_step();
    else
      noise_step();
  }

  // ---- records ------------------------------------------------------------------------------

  json tag_payload() {
    static const std::pair<const char*, const char*> names[] = {
        {"env", "prod"}, {"Env", "Prod"}, {"", "web"}, {"", "WEB"}, {"os", "linux"}};
    static const char* colors[] = {nullptr, "#f00", "#0f0"};
    const auto& [k, v] = names[pick(5)];
    json p = {{"key", k}, {"value", v}, {"created_at", 1}};
    if (const char* c = colors[pick(3)]) p["color"] = c;
    return p;
  }

  // One data change in a workspace by an author who may write there.
  void write(Ws& ws, const std::string& ws_id, const vault::KeySet& author, std::vector<std::size_t> deps) {
    const int what = static_cast<int>(pick(100));
    const std::string n = std::to_string(next_id_++);
    if (what < 18 || ws.conns.empty()) {
      json p = {{"name", "c" + n}, {"host", "h" + n + ".example"}, {"created_at", 1}};
      // A reference not tied to the insert it names may arrive before it.
      const auto refer = [&](const Rec& r) {
        if (!chance(30)) deps.push_back(r.insert_op);
      };
      if (!ws.ghost_creds.empty() && chance(15)) {
        const auto& k = ws.ghost_creds[pick(ws.ghost_creds.size())];
        p["credential_id"] = k.id;
        deps.push_back(k.insert_op);
      } else if (!ws.creds.empty() && chance(40)) {
        const auto& k = ws.creds[pick(ws.creds.size())];
        p["credential_id"] = k.id;
        refer(k);
      }
      if (!ws.conns.empty() && chance(20)) {
        const auto& j = ws.conns[pick(ws.conns.size())];
        p["jump_host_id"] = j.id;
        refer(j);
      }
      ws.conns.push_back({"C" + n, emit(author, ws_id, "connections", "C" + n, "INSERT", p, deps)});
    } else if (what < 30) {
      ws.tags.push_back({"T" + n, emit(author, ws_id, "tags", "T" + n, "INSERT", tag_payload(), deps)});
    } else if (what < 36) {
      const auto secret = hex_encode(std::vector<std::uint8_t>(20, static_cast<std::uint8_t>(pick(256))));
      ws.creds.push_back(
          {"K" + n,
           emit(author, ws_id, "credentials", "K" + n, "INSERT",
                {{"name", "k" + n}, {"cred_type", "PASSWORD"}, {"encrypted_secret", secret}, {"created_at", 1}},
                deps)});
    } else if (what < 40) {
      ws.hosts.push_back({"H" + n, emit(author, ws_id, "known_hosts", "H" + n, "INSERT",
                                        {{"host", "h" + n},
                                         {"port", 22},
                                         {"key_type", "ssh-ed25519"},
                                         {"public_key", "AAAA" + n},
                                         {"fingerprint", "SHA256:" + n},
                                         {"created_at", 1}},
                                        deps)});
    } else if (what < 58 && !ws.tags.empty()) {
      const auto& c = ws.conns[pick(ws.conns.size())];
      const bool ghost = !ws.ghost_tags.empty() && chance(15);
      const auto& t = ghost ? ws.ghost_tags[pick(ws.ghost_tags.size())] : ws.tags[pick(ws.tags.size())];
      const std::string link = c.id + ":" + t.id;
      deps.push_back(c.insert_op);
      deps.push_back(t.insert_op);
      if (auto it = ws.links.find(link); it != ws.links.end()) {
        deps.push_back(it->second);
        emit(author, ws_id, "connection_tags", link, "UPDATE", {{"is_deleted", chance(50) ? 1 : 0}}, deps);
      } else {
        ws.links[link] = emit(author, ws_id, "connection_tags", link, "INSERT",
                              {{"connection_id", c.id}, {"tag_id", t.id}, {"is_deleted", 0}}, deps);
      }
    } else {
      change(ws, ws_id, author, std::move(deps), false);
    }
  }

  // An update, delete or restore of an existing record; `forged` signs it with the stranger's key.
  void change(Ws& ws, const std::string& ws_id, const vault::KeySet& author, std::vector<std::size_t> deps,
              bool forged) {
    const int what = static_cast<int>(pick(100));
    const bool tie = chance(15);  // the same wall as the operation before: the op id decides
    if (what < 55 && !ws.conns.empty()) {
      const auto& c = ws.conns[pick(ws.conns.size())];
      deps.push_back(c.insert_op);
      json p;
      const int field = static_cast<int>(pick(4));
      if (field == 0) p = {{"name", "renamed" + std::to_string(pick(1000))}};
      if (field == 1) p = {{"notes", "n" + std::to_string(pick(1000))}, {"port", 1 + pick(65535)}};
      if (field == 2) p = {{"is_deleted", 1}};
      if (field == 3) p = {{"is_deleted", 0}};
      emit(author, ws_id, "connections", c.id, field == 2 ? "DELETE" : "UPDATE", p, deps, forged, tie);
    } else if (what < 80 && !ws.tags.empty()) {
      const auto& t = ws.tags[pick(ws.tags.size())];
      deps.push_back(t.insert_op);
      json p = chance(50) ? json{{"color", chance(50) ? json("#00f") : json(nullptr)}}
                          : json{{"is_deleted", chance(50) ? 1 : 0}};
      emit(author, ws_id, "tags", t.id, "UPDATE", p, deps, forged, tie);
    } else if (!ws.creds.empty()) {
      const auto& k = ws.creds[pick(ws.creds.size())];
      deps.push_back(k.insert_op);
      emit(author, ws_id, "credentials", k.id, "UPDATE", {{"username", "u" + std::to_string(pick(100))}}, deps, forged,
           tie);
    }
  }

  // ---- workspaces ---------------------------------------------------------------------------

  void personal_step() {
    const auto& device = cast_.owner_devices[pick(2)];
    if (chance(8)) {  // refused: a stranger, or the owner's name with another key
      if (personal_.conns.empty()) return;
      change(personal_, cast_.personal, chance(50) ? cast_.stranger : device, {}, true);
      return;
    }
    write(personal_, cast_.personal, device, {});
  }

  void membership_step() {
    const std::size_t who = pick(cast_.members.size());
    Member& m = members_[who];
    const auto& k = cast_.members[who];
    static const char* roles[] = {"ADMIN", "EDITOR", "READER"};
    std::vector<std::size_t> deps = {founded_};
    wall_ += 2;  // a wall of its own: positions around membership changes are never ties
    if (!m.known) {
      const char* role = roles[pick(3)];
      m.last_move = emit(cast_.founder, cast_.team, "team_members", k.user_id(), "INSERT",
                         member_payload(k, role, cast_.founder.user_id()), deps);
      m.known = true;
      m.role = db::teams::parse_role(role);
    } else if (m.role && chance(25)) {  // leaves on its own device, or is removed
      if (chance(50) && m.role != Role::Admin) {
        deps.push_back(*m.last_move);
        m.last_move = emit(k, cast_.team, "team_members", k.user_id(), "UPDATE", {{"is_deleted", 1}}, deps);
      } else {
        m.last_move = emit(cast_.founder, cast_.team, "team_members", k.user_id(), "UPDATE", {{"is_deleted", 1}}, deps);
      }
      m.role.reset();
    } else if (!m.role) {  // back again, with its earlier role or a new one
      json p = {{"is_deleted", 0}};
      if (chance(50)) p["role"] = roles[pick(3)];
      m.last_move = emit(cast_.founder, cast_.team, "team_members", k.user_id(), "UPDATE", p, deps);
      m.role = p.contains("role") ? db::teams::parse_role(p["role"].get<std::string>()) : last_role_[who];
    } else if (chance(50)) {
      const char* role = roles[pick(3)];
      m.last_move = emit(cast_.founder, cast_.team, "team_members", k.user_id(), "UPDATE", {{"role", role}}, deps);
      m.role = db::teams::parse_role(role);
    } else {  // a key version for a live member, or a new team name
      if (chance(50)) {
        deps.push_back(*m.last_move);
        const int version = 2 + static_cast<int>(pick(3));
        emit(cast_.founder, cast_.team, "team_keys", std::to_string(version) + ":" + k.user_id(), "INSERT",
             key_payload(version, k.user_id()), deps);
      } else {
        emit(cast_.founder, cast_.team, "teams", cast_.team, "UPDATE", {{"name", "Ops " + std::to_string(pick(99))}},
             deps);
      }
    }
    if (m.role) last_role_[who] = m.role;
  }

  void team_write_step() {
    // The founder, or a member who may write now.
    std::vector<std::size_t> writers;
    for (std::size_t i = 0; i < cast_.members.size(); ++i)
      if (writes(members_[i].role)) writers.push_back(i);
    std::vector<std::size_t> deps = {founded_};
    if (writers.empty() || chance(30)) {
      write(team_, cast_.team, cast_.founder, deps);
      return;
    }
    const std::size_t who = writers[pick(writers.size())];
    deps.push_back(*members_[who].last_move);
    write(team_, cast_.team, cast_.members[who], deps);
  }

  // Changes that never count: readers, removed members, never-members, forgers.
  void noise_step() {
    if (chance(20)) {  // records of a never-member, which others may refer to
      const std::string n = std::to_string(next_id_++);
      const std::vector<std::size_t> deps = {founded_};
      if (chance(50))
        team_.ghost_creds.push_back(
            {"K" + n, emit(cast_.stranger, cast_.team, "credentials", "K" + n, "INSERT",
                           {{"name", "k" + n}, {"cred_type", "PASSWORD"}, {"created_at", 1}}, deps)});
      else
        team_.ghost_tags.push_back(
            {"T" + n, emit(cast_.stranger, cast_.team, "tags", "T" + n, "INSERT", tag_payload(), deps)});
      return;
    }
    if (team_.conns.empty() && team_.tags.empty()) return;
    std::vector<std::size_t> deps = {founded_};
    std::vector<std::size_t> idle;
    for (std::size_t i = 0; i < cast_.members.size(); ++i)
      if (members_[i].known && !writes(members_[i].role)) idle.push_back(i);
    if (!idle.empty() && chance(60)) {
      // Not tied to its latest membership change: it may have written before it learnt of it, so
      // on some devices the change counts for a while.
      const std::size_t who = idle[pick(idle.size())];
      change(team_, cast_.team, cast_.members[who], deps, false);
    } else if (chance(50)) {
      change(team_, cast_.team, cast_.stranger, deps, false);
    } else {
      change(team_, cast_.team, cast_.founder, deps, true);
    }
  }

  const Cast& cast_;
  std::mt19937_64 rng_;
  std::vector<GenOp> ops_;
  std::map<std::string, std::size_t> last_by_;
  std::uint64_t wall_ = 1000;
  bool after_membership_ = false;
  std::size_t founded_ = 0;
  int next_id_ = 1;
  Ws personal_, team_;
  std::map<std::size_t, Member> members_;
  std::map<std::size_t, std::optional<Role>> last_role_;
};

// One order a device receives the history in: a random order that respects every operation's
// dependencies, cut into batches of 1 to `max_batch`, each shuffled, with repeats of operations
// delivered before and of operations in the same batch.
inline std::vector<std::vector<oplog::Op>> deliveries(const std::vector<GenOp>& ops, std::mt19937_64& rng,
                                                      std::size_t max_batch) {
  std::vector<std::size_t> waiting(ops.size(), 0);
  std::vector<std::vector<std::size_t>> after(ops.size());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    std::set<std::size_t> deps(ops[i].deps.begin(), ops[i].deps.end());
    waiting[i] = deps.size();
    for (auto d : deps) after[d].push_back(i);
  }
  std::vector<std::size_t> ready;
  for (std::size_t i = 0; i < ops.size(); ++i)
    if (waiting[i] == 0) ready.push_back(i);
  std::vector<std::size_t> order;
  while (!ready.empty()) {
    const std::size_t at = std::uniform_int_distribution<std::size_t>(0, ready.size() - 1)(rng);
    const std::size_t next = ready[at];
    ready[at] = ready.back();
    ready.pop_back();
    order.push_back(next);
    for (auto a : after[next])
      if (--waiting[a] == 0) ready.push_back(a);
  }
  std::vector<std::vector<oplog::Op>> batches;
  for (std::size_t at = 0; at < order.size();) {
    const std::size_t n =
        std::min(order.size() - at, 1 + std::uniform_int_distribution<std::size_t>(0, max_batch - 1)(rng));
    std::vector<oplog::Op> batch;
    for (std::size_t i = at; i < at + n; ++i) batch.push_back(ops[order[i]].op);
    if (at > 0 && rng() % 4 == 0) batch.push_back(ops[order[rng() % at]].op);  // delivered before
    if (rng() % 5 == 0) batch.push_back(batch[rng() % batch.size()]);          // twice in one batch
    std::shuffle(batch.begin(), batch.end(), rng);
    batches.push_back(std::move(batch));
    at += n;
  }
  return batches;
}

// Where the devices keep their files: memory when the system has a RAM disk (each history writes
// hundreds of small transactions; on a disk their syncs dominate the run).
inline std::filesystem::path device_files_base() {
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

// A device of the Personal workspace's owner: its own database (copied from a prepared file) and
// its own vault; it applies batches through the whole apply path.
class Device {
public:
  Device(const Cast& cast, const std::string& prepared_file, int number) {
    path_ = dir_.file("brindlecrest.db");
    std::filesystem::copy_file(prepared_file, path_);
    auto p = db::open(path_);
    if (!p) std::abort();
    pool = std::move(*p);
    vault = vault::Vault::create();
    vault->unlock(vault::KeySet::from_secret(cast.owner_keys.user_id(), "DEVICE" + std::to_string(number),
                                             std::vector<std::uint8_t>(64, 0x31)));
  }
  ~Device() { pool.close(); }

  Result<oplog::ApplyOutcome> apply(Runtime& runtime, std::vector<oplog::Op> batch) {
    return runtime.block_on(oplog::apply_remote(pool, vault, std::move(batch), "peer"));
  }

  // Every stored operation (op id, workspace, flag) and the operations written here.
  std::vector<oplog::Op> local_ops() const { return query_ops("WHERE source_node IS NULL"); }
  std::set<std::string> op_ids() const {
    std::set<std::string> out;
    for (auto& op : query_ops("")) out.insert(op.op_id);
    return out;
  }

  // Every synced table, every column, rows in key order; blobs as hex.
  std::string dump() const {
    static const std::pair<const char*, const char*> tables[] = {
        {"teams", "team_id"},
        {"credentials", "id"},
        {"connections", "id"},
        {"tags", "id"},
        {"connection_tags", "connection_id, tag_id"},
        {"known_hosts", "id"},
        {"team_members", "team_id, user_id"},
        {"team_keys", "team_id, key_version, recipient_user_id"},
        {"operations_log", "op_id"},
    };
    auto c = pool.acquire();
    std::string out;
    for (const auto& [table, key] : tables) {
      out += std::string("## ") + table + "\n";
      const std::string columns = std::string(table) == "operations_log" ? "op_id, team_id, valid" : "*";
      auto st = (*c)->prepare("SELECT " + columns + " FROM " + table + " ORDER BY " + key);
      while (*st->step()) {
        for (int i = 0; i < st->columns(); ++i) {
          switch (sqlite3_column_type(st->raw(), i)) {
            case SQLITE_NULL: out += "NULL"; break;
            case SQLITE_BLOB: out += "x" + hex_encode(st->blob(i)); break;
            case SQLITE_INTEGER: out += std::to_string(st->int64(i)); break;
            default: out += "'" + st->text(i) + "'";
          }
          out += i + 1 < st->columns() ? "|" : "\n";
        }
      }
    }
    return out;
  }

  std::int64_t count(const std::string& sql) const {
    auto c = pool.acquire();
    auto st = (*c)->prepare(sql);
    return *st->step() ? st->int64(0) : 0;
  }

  db::Pool pool;
  std::shared_ptr<vault::Vault> vault;

private:
  std::vector<oplog::Op> query_ops(const std::string& where) const {
    auto c = pool.acquire();
    auto st =
        (*c)->prepare("SELECT " + std::string(oplog::kOpColumns) + " FROM operations_log " + where + " ORDER BY rowid");
    std::vector<oplog::Op> out;
    while (*st->step()) out.push_back(*oplog::read_op(*st));
    return out;
  }
  TempDir dir_{device_files_base()};
  std::string path_;
};

// A database file every device starts from: migrated, the owner as the local user, the Personal
// workspace founded, nothing else synced.
inline std::string prepare_device_file(const Cast& cast, const TempDir& dir) {
  const std::string path = dir.file("prepared.db");
  auto p = db::open(path);
  if (!p) std::abort();
  {
    auto c = *p->acquire();
    (void)c->exec("DELETE FROM oplog_outbox; DELETE FROM team_keys; DELETE FROM teams;");
    (void)c->run("INSERT INTO app_settings (key, value) VALUES ('identity.user_id', ?)", cast.owner_keys.user_id());
    (void)c->run("INSERT INTO users (user_id, display_name, ed25519_pubkey, x25519_pubkey, created_at, updated_at) "
                 "VALUES (?, 'Owner', ?, ?, 1, 1)",
                 cast.owner_keys.user_id(), std::span<const std::uint8_t>(cast.owner_keys.signing_public()),
                 std::span<const std::uint8_t>(cast.owner_keys.encryption_public()));
    auto tx = db::Transaction::begin(*c, db::Transaction::Mode::Immediate);
    for (const auto& op : personal_founding(cast)) {
      (void)oplog::insert_op(*c, op, std::string("grant"));
      (void)oplog::rebuild_record(*c, *oplog::tables::get(op.target_table), op.record_id, op.team_id);
    }
    (void)c->exec("DELETE FROM oplog_outbox");
    (void)tx->commit();
  }
  p->close();
  return path;
}

}  // namespace bc::test::history
