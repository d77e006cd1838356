/*
 * Compares the clock of a team's latest member removal with the creation and secret clocks of its
 * credentials. exposure_report first finds that latest clock, then filters the credentials against
 * it, then checks whether the same clock was recorded as seen. dismiss_exposure writes that record
 * under the key both share, so a later removal makes the report count as undismissed again.
 */
#include "membership/exposure.hpp"

#include "db/credentials.hpp"
#include "db/users.hpp"
#include "util/hlc.hpp"

namespace bc::membership {

nlohmann::ordered_json ExposureReport::to_json() const {
  nlohmann::ordered_json j;
  j["removed"] = removed;
  j["since"] = since ? nlohmann::ordered_json(*since) : nlohmann::ordered_json(nullptr);
  j["credentials"] = nlohmann::ordered_json::array();
  for (const auto& c : credentials)
    j["credentials"].push_back({{"id", c.id}, {"name", c.name}, {"credType", c.cred_type}, {"rotated", c.rotated}});
  j["dismissed"] = dismissed;
  return j;
}

std::string exposure_seen_key(std::string_view team_id) { return "teams.exposure_seen." + std::string(team_id); }

Result<ExposureReport> exposure_report(db::Connection& conn, std::string_view team_id) {
  ExposureReport report;
  std::optional<std::string> latest;
  {
    BC_TRY(auto st, conn.prepare("SELECT display_name, json_extract(field_clocks, '$.is_deleted') AS at "
                                 "FROM team_members WHERE team_id = ? AND is_deleted = 1 ORDER BY at"));
    st.bind_all(team_id);
    for (;;) {
      BC_TRY(bool row, st.step());
      if (!row) break;
      report.removed.push_back(st.text(0));
      // A removal without a clock still adds its name, but it cannot set the latest time.
      if (auto at = st.opt_text(1); at && (!latest || *at > *latest)) latest = std::move(at);
    }
  }
  // Without a clocked removal there is nothing to compare credentials with, so the report goes
  // back empty, names included.
  if (!latest) {
    report.removed.clear();
    return report;
  }

  BC_TRY(auto st, conn.prepare("SELECT id, name, cred_type, json_extract(field_clocks, '$.encrypted_secret'), "
                               "json_extract(field_clocks, '$.created_at') FROM credentials "
                               "WHERE team_id = ? AND is_deleted = 0 AND encrypted_secret IS NOT NULL "
                               "ORDER BY name COLLATE NOCASE"));
  st.bind_all(team_id);
  for (;;) {
    BC_TRY(bool row, st.step());
    if (!row) break;
    // A credential without a creation clock stays in the report, since it cannot be shown to be
    // newer than the departure.
    const auto created = st.opt_text(4);
    if (created && *created >= *latest) continue;  // made after the latest departure
    const std::string type = st.text(2);
    if (!db::credentials::cred_type_from_str(type)) continue;
    const auto secret_at = st.opt_text(3);
    // Strictly later counts as rotated: for a departure at clock B, a secret written at B or
    // earlier, or one without a clock, is still reported as not rotated.
    report.credentials.push_back({st.text(0), st.text(1), type, secret_at && *secret_at > *latest});
  }

  BC_TRY(auto seen, db::users::get_app_setting(conn, exposure_seen_key(team_id)));
  report.dismissed = seen == latest;
  // A clock that does not parse leaves since empty; the comparisons above use the text and do not
  // depend on it.
  if (auto hlc = oplog::Hlc::parse(*latest)) report.since = static_cast<std::int64_t>(hlc->wall_ms);
  return report;
}

Result<ExposureReport> exposure_report(const db::Pool& pool, std::string_view team_id) {
  BC_TRY(auto lease, pool.acquire());
  return exposure_report(*lease, team_id);
}

Status dismiss_exposure(const db::Pool& pool, std::string_view team_id) {
  BC_TRY(auto lease, pool.acquire());
  // Immediate mode takes the write lock before the read, so no other connection can record a newer
  // departure between finding the maximum and storing it.
  BC_TRY(auto tx, db::Transaction::begin(*lease, db::Transaction::Mode::Immediate));
  BC_TRY(auto st, tx->prepare("SELECT MAX(json_extract(field_clocks, '$.is_deleted')) FROM team_members "
                              "WHERE team_id = ? AND is_deleted = 1"));
  st.bind_all(team_id);
  BC_TRY(bool row, st.step());
  // MAX over no rows still yields one row, holding NULL, so the empty case shows up as a missing
  // text and not as a missing row.
  const auto latest = row ? st.opt_text(0) : std::nullopt;
  st.reset();
  if (!latest) return {};
  BC_TRY_VOID(db::users::set_app_setting(tx.conn(), exposure_seen_key(team_id), *latest));
  return tx.commit();
}

}  // namespace bc::membership
