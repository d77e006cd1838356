/*
 * Stores and reads the smart_views table through the connection pool. Each function that takes a
 * pool borrows one connection for its whole run, and create and update check the name before they
 * borrow. Both then read the row back through get_in on the lease they already hold, so the caller
 * gets the stored, trimmed values without waiting for a second connection.
 */
#include "db/smart_views.hpp"

#include "util/time.hpp"
#include "util/ulid.hpp"

namespace bc::db::smart_views {

namespace {

// Takes the caller's connection instead of a pool so that it can run inside an existing lease.
Result<SmartView> get_in(Connection& conn, std::string_view id) {
  BC_TRY(auto st, conn.prepare("SELECT id, name, query, position FROM smart_views WHERE id = ?"));
  st.bind_all(id);
  BC_TRY(bool row, st.step());
  if (!row) return fail(AppError::not_found("smart view"));
  // Fields are filled by column position, so the SELECT list and this initialiser must change
  // together, here and in list_smart_views.
  return SmartView{st.text(0), st.text(1), st.text(2), st.int64(3)};
}

}  // namespace

Status validate_input(std::string_view name) {
  if (text::trim(name).empty()) return fail(AppError::validation("Smart view name is required"));
  return {};
}

Result<SmartView> get_smart_view(const Pool& pool, std::string_view id) {
  BC_TRY(auto lease, pool.acquire());
  return get_in(*lease, id);
}

Result<std::vector<SmartView>> list_smart_views(const Pool& pool) {
  BC_TRY(auto lease, pool.acquire());
  BC_TRY(auto st, lease->prepare("SELECT id, name, query, position FROM smart_views ORDER BY position, created_at"));
  std::vector<SmartView> out;
  for (;;) {
    BC_TRY(bool row, st.step());
    if (!row) break;
    out.push_back(SmartView{st.text(0), st.text(1), st.text(2), st.int64(3)});
  }
  return out;
}

Result<SmartView> create_smart_view(const Pool& pool, const SmartViewInput& input) {
  BC_TRY_VOID(validate_input(input.name));
  BC_TRY(auto lease, pool.acquire());
  std::int64_t position = 0;
  if (input.position) {
    position = *input.position;
  } else {
    // MAX over no rows is NULL, which COALESCE turns into 0; with positions 0, 1 and 5 stored the
    // new view gets 6.
    BC_TRY(auto st, lease->prepare("SELECT COALESCE(MAX(position) + 1, 0) FROM smart_views"));
    BC_TRY(bool row, st.step());
    if (row) position = st.int64(0);
  }
  const std::string id = new_ulid();
  BC_TRY_VOID(lease->run("INSERT INTO smart_views (id, name, query, position, created_at) VALUES (?, ?, ?, ?, ?)", id,
                         text::trim(input.name), text::trim(input.query), position, now_ms()));
  return get_in(*lease, id);
}

Result<SmartView> update_smart_view(const Pool& pool, std::string_view id, const SmartViewInput& input) {
  BC_TRY_VOID(validate_input(input.name));
  BC_TRY(auto lease, pool.acquire());
  BC_TRY_VOID(lease->run("UPDATE smart_views SET name = ?, query = ?, position = COALESCE(?, position) WHERE id = ?",
                         text::trim(input.name), text::trim(input.query), input.position, id));
  // SQLite counts matched rows even when the new values equal the old ones, so zero means that no
  // row has this id.
  if (lease->changes() == 0) return fail(AppError::not_found("smart view"));
  return get_in(*lease, id);
}

Status delete_smart_view(const Pool& pool, std::string_view id) {
  BC_TRY(auto lease, pool.acquire());
  return lease->run("DELETE FROM smart_views WHERE id = ?", id);
}

}  // namespace bc::db::smart_views
