#include "oplog/flush.hpp"

#include <asio/post.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "oplog/access.hpp"
#include "oplog/flat_json.hpp"
#include "oplog/op.hpp"
#include "oplog/rebuild.hpp"
#include "oplog/tables.hpp"
#include "util/time.hpp"
#include "util/ulid.hpp"
#include "vault/vault.hpp"

namespace bc::oplog {
namespace {

using json = nlohmann::json;

struct OutboxEntry {
  std::string target_table;
  std::string record_id;
  std::string team_id;
  std::optional<std::string> old_row;
  std::string new_row;
};

// An image's members in ascending byte order of their names; a name given twice keeps its last
// value, as a JSON document reader would.
Result<std::vector<flat::Member>> parse_image(const std::string& text) {
  auto members = flat::parse_object(text);
  if (!members) return fail(AppError::json("outbox image is not a JSON object"));
  std::stable_sort(members->begin(), members->end(),
                   [](const flat::Member& a, const flat::Member& b) { return a.key < b.key; });
  std::vector<flat::Member> out;
  out.reserve(members->size());
  for (auto& m : *members) {
    if (!out.empty() && out.back().key == m.key)
      out.back() = std::move(m);
    else
      out.push_back(std::move(m));
  }
  return out;
}

// JSON equality in the change log's sense: same type and value; numbers only in the same
// representation (non-negative integer, negative integer, float); arrays and objects member-wise.
bool same_json(const json& a, const json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!same_json(a[i], b[i])) return false;
      return true;
    }
    case json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !same_json(it.value(), *other)) return false;
      }
      return true;
    }
    default: return a == b;  // same type here: scalar comparison by value
  }
}

// Whether an after-image member differs from the before-image (sorted by name). Equal texts are
// equal values; other texts are compared as JSON values.
bool member_changed(const std::vector<flat::Member>& before, const flat::Member& m) {
  auto it = std::lower_bound(before.begin(), before.end(), m.key,
                             [](const flat::Member& b, const std::string& key) { return b.key < key; });
  if (it == before.end() || it->key != m.key) return true;
  if (it->raw == m.raw) return false;
  const json a = json::parse(it->raw, nullptr, false);
  const json b = json::parse(m.raw, nullptr, false);
  return a.is_discarded() || b.is_discarded() || !same_json(a, b);
}

// Operations built, signed and stored at a time: bounds the memory a large backlog takes, and lets
// one batch be signed while the batch before it is stored.
constexpr std::size_t kBatch = 512;
// Operations a signing task takes from a batch at a time.
constexpr std::size_t kChunk = 16;

// One operation ready to be stored: the operation (signed once its batch is), its table, and the
// field-clock patch of its record.
struct Pending {
  Op op;
  const tables::SyncedTable* table = nullptr;
  std::string patch;
};

// Signs one batch. Helper tasks on the signers' executor and the thread that calls finish() take
// chunks from one counter, so the batch is signed also when no helper ever runs (a busy pool), and
// the signatures are the same whoever signs which chunk (Ed25519 signing is deterministic). A
// helper that starts after the batch was finished or abandoned finds no chunk left and touches
// nothing of it.
class BatchSigner {
public:
  BatchSigner(std::vector<Pending>& batch, std::shared_ptr<const vault::KeySet> keys,
              const std::optional<asio::any_io_executor>& signers)
      : work_(std::make_shared<Work>(batch.data(), batch.size(), std::move(keys))) {
    // A batch of one chunk is signed faster than a helper wakes up.
    if (!signers || work_->chunks < 2) return;
    const std::size_t helpers = std::min<std::size_t>(work_->chunks, std::max(1u, std::thread::hardware_concurrency()));
    for (std::size_t i = 0; i < helpers; ++i) asio::post(*signers, [work = work_] { work->run(); });
  }
  // An abandoned batch (an error while storing the one before) waits for the chunks in hand.
  ~BatchSigner() { work_->stop_and_wait(); }
  BatchSigner(const BatchSigner&) = delete;
  BatchSigner& operator=(const BatchSigner&) = delete;

  // Signs what no helper took, then waits for the chunks the helpers hold.
  void finish() {
    work_->run();
    work_->stop_and_wait();
  }

private:
  struct Work {
    Work(Pending* p, std::size_t n, std::shared_ptr<const vault::KeySet> k)
        : ops(p), count(n), chunks((n + kChunk - 1) / kChunk), keys(std::move(k)) {}
    Pending* ops;
    std::size_t count;
    std::size_t chunks;
    std::shared_ptr<const vault::KeySet> keys;
    std::atomic<std::size_t> next{0};
    std::mutex mu;
    std::condition_variable cv;
    std::size_t signed_chunks = 0;

    void run() {
      for (;;) {
        const std::size_t chunk = next.fetch_add(1);
        if (chunk >= chunks) return;
        const std::size_t end = std::min(count, (chunk + 1) * kChunk);
        for (std::size_t i = chunk * kChunk; i < end; ++i) ops[i].op.sign_with(*keys);
        std::lock_guard lk(mu);
        ++signed_chunks;
        cv.notify_all();
      }
    }
    // Hands out no further chunk; returns once every chunk handed out is signed.
    void stop_and_wait() {
      const std::size_t taken = std::min(next.fetch_add(chunks), chunks);
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return signed_chunks >= taken; });
    }
  };
  std::shared_ptr<Work> work_;
};

constexpr std::string_view kInsertOp =
    "INSERT INTO operations_log (op_id, team_id, target_table, record_id, action, payload_json, hlc, author_user_id, "
    "author_device_id, signature, received_at, source_node, valid) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

Status run_insert(db::Statement& st, const Op& op, const std::optional<std::string>& source_node, bool valid) {
  st.bind_all(op.op_id, op.team_id, op.target_table, op.record_id, op.action, op.payload_json, op.hlc,
              op.author_user_id, op.author_device_id, op.signature, now_ms(), source_node, std::int64_t{valid ? 1 : 0});
  auto done = st.run();
  st.reset();
  return done;
}

// The operation of one outbox entry, not yet signed; none when the entry gives no operation (a
// table not in the registry, nothing changed).
Result<std::optional<Pending>> build_op(const OutboxEntry& entry, vault::Vault& vault, const vault::KeySet& keys,
                                        const FlushOptions& options) {
  const tables::SyncedTable* table = tables::get(entry.target_table);
  if (!table) return std::nullopt;
  BC_TRY(auto after, parse_image(entry.new_row));
  std::optional<std::vector<flat::Member>> before;
  if (entry.old_row) {
    BC_TRY(before, parse_image(*entry.old_row));
  }
  // The payload: changed members in ascending byte order of their names, each value exactly as
  // it stands in the after-image. The field-clock patch names the same members.
  std::string payload("{");
  std::vector<std::string_view> changed_keys;
  bool deleting = false;
  for (const auto& m : after) {
    if (before && !member_changed(*before, m)) continue;
    if (!changed_keys.empty()) payload.push_back(',');
    payload.append(m.raw_key).append(":").append(m.raw);
    changed_keys.push_back(m.raw_key);
    deleting = deleting || (m.key == "is_deleted" && m.raw == "1");
  }
  if (changed_keys.empty()) return std::nullopt;
  payload.push_back('}');

  BC_TRY(const Hlc hlc, vault.tick_clock());
  Pending p;
  p.table = table;
  Op& op = p.op;
  op.op_id = options.new_op_id ? options.new_op_id() : new_ulid();
  op.team_id = entry.team_id;
  op.target_table = entry.target_table;
  op.record_id = entry.record_id;
  op.action = !before ? "INSERT" : deleting ? "DELETE" : "UPDATE";
  op.payload_json = std::move(payload);
  op.hlc = hlc.to_string();
  op.author_user_id = keys.user_id();
  op.author_device_id = keys.device_id();
  // Every patch value is the same clock text (hex digits, dashes, letters: nothing to escape).
  p.patch = "{";
  for (const auto key : changed_keys) {
    if (p.patch.size() > 1) p.patch.push_back(',');
    p.patch.append(key).append(":\"").append(op.hlc).push_back('"');
  }
  p.patch.push_back('}');
  return std::optional<Pending>(std::move(p));
}

// Stores signed operations and stamps their records' field clocks, with statements prepared once
// per flush.
class OpWriter {
public:
  explicit OpWriter(db::Connection& conn) : conn_(conn) {}

  Status store(const std::vector<Pending>& batch, std::map<std::string, bool>& teams) {
    if (batch.empty()) return {};
    if (!insert_) {
      BC_TRY(insert_, conn_.prepare(kInsertOp));
    }
    for (const auto& p : batch) {
      BC_TRY_VOID(run_insert(*insert_, p.op, std::nullopt, !team_founder_digest(p.op.team_id)));
      affected_teams(teams, p.op);
      auto it = clocks_.find(p.table);
      if (it == clocks_.end()) {
        BC_TRY(auto st, conn_.prepare(p.table->clocks_sql));
        it = clocks_.emplace(p.table, std::move(st)).first;
      }
      it->second.bind_all(p.patch, p.op.record_id, p.op.team_id);
      auto stamped = it->second.run();
      it->second.reset();
      BC_TRY_VOID(stamped);
    }
    return {};
  }

private:
  db::Connection& conn_;
  std::optional<db::Statement> insert_;
  std::unordered_map<const tables::SyncedTable*, db::Statement> clocks_;
};

// A large flush's connection for the length of its transaction, put back when this goes: a page
// cache that holds the transaction's pages (SQLite's default of about 2 MiB spills the dirty pages
// of a large flush to the log before the commit, which writes many of them again), and no
// checkpoint at its commit (flush() runs one once the change-log lock is released).
class LargeTransaction {
public:
  explicit LargeTransaction(db::Connection& conn) : conn_(conn) {}
  ~LargeTransaction() {
    if (autocheckpoint_) sqlite3_wal_autocheckpoint(conn_.raw(), *autocheckpoint_);
    if (cache_size_) {
      const std::string restore = "PRAGMA cache_size = " + std::to_string(*cache_size_);
      (void)conn_.exec(restore);
    }
  }
  LargeTransaction(const LargeTransaction&) = delete;
  LargeTransaction& operator=(const LargeTransaction&) = delete;

  // Only a large flush changes them: for a few operations the cache never spills, and the
  // checkpoint stays where SQLite puts it.
  Status apply() {
    std::int64_t cache_size = 0, autocheckpoint = 0;
    BC_TRY_VOID(read_pragma("PRAGMA cache_size", cache_size));
    BC_TRY_VOID(read_pragma("PRAGMA wal_autocheckpoint", autocheckpoint));
    BC_TRY_VOID(conn_.exec("PRAGMA cache_size = -65536"));
    cache_size_ = cache_size;
    if (sqlite3_wal_autocheckpoint(conn_.raw(), 0) == SQLITE_OK) autocheckpoint_ = static_cast<int>(autocheckpoint);
    return {};
  }

private:
  Status read_pragma(std::string_view sql, std::int64_t& out) {
    BC_TRY(auto st, conn_.prepare(sql));
    BC_TRY(bool row, st.step());
    if (row) out = st.int64(0);
    return {};
  }
  db::Connection& conn_;
  std::optional<std::int64_t> cache_size_;
  std::optional<int> autocheckpoint_;
};

Result<std::size_t> flush_in_transaction(db::Connection& conn, vault::Vault& vault,
                                         const std::shared_ptr<const vault::KeySet>& keys, const FlushOptions& options,
                                         LargeTransaction& large) {
  std::vector<OutboxEntry> entries;
  {
    BC_TRY(auto st, conn.prepare("SELECT target_table, record_id, team_id, old_row, new_row FROM oplog_outbox "
                                 "ORDER BY seq"));
    for (;;) {
      BC_TRY(bool more, st.step());
      if (!more) break;
      entries.push_back({st.text(0), st.text(1), st.text(2), st.opt_text(3), st.text(4)});
    }
  }
  if (entries.empty()) return std::size_t{0};
  if (entries.size() >= kBatch) BC_TRY_VOID(large.apply());

  BC_TRY(const std::int64_t mark, max_rowid(conn));
  std::size_t count = 0;
  std::map<std::string, bool> teams;

  // Operations are built (clock ticks and ids in outbox order) and stored in outbox order; only
  // the signing of a batch runs beside the storing of the batch before it.
  OpWriter writer(conn);
  std::vector<Pending> signed_batch;
  std::size_t next = 0;
  while (next < entries.size()) {
    std::vector<Pending> batch;
    batch.reserve(std::min(kBatch, entries.size() - next));
    for (; next < entries.size() && batch.size() < kBatch; ++next) {
      BC_TRY(auto built, build_op(entries[next], vault, *keys, options));
      if (built) batch.push_back(std::move(*built));
    }
    BatchSigner signer(batch, keys, options.signers);
    BC_TRY_VOID(writer.store(signed_batch, teams));
    count += signed_batch.size();
    signer.finish();

    signed_batch = std::move(batch);
  }
  BC_TRY_VOID(writer.store(signed_batch, teams));
  count += signed_batch.size();

  for (const auto& [team_id, members_changed] : teams) {
    BC_TRY(auto check, access::validate(conn, team_id, mark, members_changed));
    for (const auto& rejected : check.rejected) {
      BC_TRY_VOID(conn.run("DELETE FROM operations_log WHERE rowid = ?", rejected.rowid));
      --count;
      if (const auto* table = tables::get(rejected.target_table))
        BC_TRY_VOID(rebuild_record(conn, *table, rejected.record_id, team_id));
    }
    bool members = false;
    for (const auto& [table_name, record_id] : check.changed) {
      if (const auto* table = tables::get(table_name)) BC_TRY_VOID(rebuild_record(conn, *table, record_id, team_id));
      members = members || table_name == "team_members";
    }
    if (members) BC_TRY_VOID(refresh_users(conn, team_id));
  }

  BC_TRY_VOID(conn.exec("DELETE FROM oplog_outbox"));
  return count;
}

}  // namespace

Status insert_op(db::Connection& conn, const Op& op, const std::optional<std::string>& source_node) {
  return insert_op(conn, op, source_node, !team_founder_digest(op.team_id));
}

Status insert_op(db::Connection& conn, const Op& op, const std::optional<std::string>& source_node, bool valid) {
  BC_TRY(auto st, conn.prepare(kInsertOp));
  return run_insert(st, op, source_node, valid);
}

bool field_changed(const json* before, std::string_view field, const json& value) {
  if (!before) return true;
  auto it = before->find(field);
  if (it == before->end()) return true;
  return !same_json(*it, value);
}

void affected_teams(std::map<std::string, bool>& teams, const Op& op) {
  if (!team_founder_digest(op.team_id)) return;
  auto [it, fresh] = teams.try_emplace(op.team_id, false);
  it->second = it->second || op.target_table == "team_members";
}

Status refresh_users(db::Connection& conn, std::string_view team_id) {
  const std::int64_t now = now_ms();
  BC_TRY_VOID(conn.run("INSERT OR IGNORE INTO users (user_id, display_name, ed25519_pubkey, x25519_pubkey, "
                       "created_at, updated_at) SELECT user_id, display_name, ed25519_pubkey, x25519_pubkey, ?2, ?2 "
                       "FROM team_members WHERE team_id = ?1",
                       team_id, now));
  return conn.run("UPDATE users SET display_name = (SELECT m.display_name FROM team_members m "
                  "WHERE m.team_id = ?1 AND m.user_id = users.user_id), updated_at = ?2 "
                  "WHERE EXISTS (SELECT 1 FROM team_members m WHERE m.team_id = ?1 AND m.user_id = users.user_id "
                  "AND m.ed25519_pubkey = users.ed25519_pubkey AND m.display_name <> users.display_name) "
                  "AND users.user_id <> COALESCE((SELECT value FROM app_settings WHERE key = 'identity.user_id'), '')",
                  team_id, now);
}

Result<std::int64_t> max_rowid(db::Connection& conn) {
  BC_TRY(auto st, conn.prepare("SELECT COALESCE(MAX(rowid), 0) FROM operations_log"));
  BC_TRY(bool row, st.step());
  return row ? st.int64(0) : 0;
}

Result<std::size_t> flush_outbox(db::Connection& conn, vault::Vault& vault, const FlushOptions& options) {
  if (!vault.is_unlocked()) return std::size_t{0};
  BC_TRY(auto keys, vault.keys());
  // Declared before the transaction: its settings hold until the commit is done.
  LargeTransaction large(conn);
  BC_TRY(auto tx, db::Transaction::begin(conn, db::Transaction::Mode::Immediate));
  BC_TRY(const std::size_t count, flush_in_transaction(conn, vault, keys, options, large));
  // Also when nothing was stored: skipped entries (empty payloads, unknown tables) are consumed.
  BC_TRY_VOID(tx.commit());
  return count;
}

Result<std::size_t> flush_outbox(const db::Pool& pool, vault::Vault& vault, const FlushOptions& options) {
  if (!vault.is_unlocked()) return std::size_t{0};
  BC_TRY(auto lease, pool.acquire());
  return flush_outbox(*lease, vault, options);
}

asio::awaitable<Result<std::size_t>> flush(db::Pool pool, std::shared_ptr<vault::Vault> vault, FlushOptions options) {
  Result<std::size_t> stored = std::size_t{0};
  {
    auto guard = co_await vault->oplog_lock().lock();
    stored = flush_outbox(pool, *vault, options);
  }
  // The checkpoint a large flush held back, outside the change-log lock. Its failure changes
  // nothing: the next commit of any connection checkpoints.
  if (stored && *stored >= kBatch) {
    if (auto lease = pool.acquire()) (void)(*lease)->exec("PRAGMA wal_checkpoint(PASSIVE)");
  }
  co_return stored;
}

}  // namespace bc::oplog
