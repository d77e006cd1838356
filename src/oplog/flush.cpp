#include "oplog/flush.hpp"

#include "vault/vault.hpp"

namespace bc::oplog {

Result<std::int64_t> max_rowid(db::Connection& conn) {
  BC_TRY(auto st, conn.prepare("SELECT COALESCE(MAX(rowid), 0) FROM operations_log"));
  BC_TRY(bool row, st.step());
  return row ? st.int64(0) : 0;
}

Result<std::size_t> flush_outbox(db::Connection&, const vault::Vault& vault) {
  if (!vault.is_unlocked()) return std::size_t{0};
  // Interim body: the signing pipeline lands next; until then entries stay in the outbox.
  return std::size_t{0};
}

Result<std::size_t> flush_outbox(const db::Pool& pool, const vault::Vault& vault) {
  if (!vault.is_unlocked()) return std::size_t{0};
  BC_TRY(auto lease, pool.acquire());
  return flush_outbox(*lease, vault);
}

asio::awaitable<Result<std::size_t>> flush(db::Pool pool, std::shared_ptr<vault::Vault> vault) {
  auto guard = co_await vault->oplog_lock().lock();
  co_return flush_outbox(pool, *vault);
}

}  // namespace bc::oplog
