#pragma once
// The exposure report of a team: who lost access (members that left or were removed), and which
// of the team's stored secrets existed before the latest such departure, each with whether it was
// written again since. Worked out from the records' per-field clocks, compared as texts (their
// byte order is their time order).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.hpp"
#include "util/error.hpp"

namespace bc::membership {

struct ExposedCredential {
  std::string id;
  std::string name;
  std::string cred_type;  // "PASSWORD", "KEY" or "AGENT"
  bool rotated = false;   // its secret was written after the latest departure
};

struct ExposureReport {
  std::vector<std::string> removed;   // display names, oldest departure first
  std::optional<std::int64_t> since;  // wall time of the latest departure's clock
  std::vector<ExposedCredential> credentials;
  bool dismissed = false;  // the user dismissed the report since the latest departure

  // {removed, since, credentials: [{id, name, credType, rotated}], dismissed}
  nlohmann::ordered_json to_json() const;
};

// The device-local setting that records the departure clock a report was dismissed at.
std::string exposure_seen_key(std::string_view team_id);

Result<ExposureReport> exposure_report(db::Connection& conn, std::string_view team_id);
Result<ExposureReport> exposure_report(const db::Pool& pool, std::string_view team_id);

// Records the latest departure clock as seen; writes nothing when the team has none.
Status dismiss_exposure(const db::Pool& pool, std::string_view team_id);

}  // namespace bc::membership
