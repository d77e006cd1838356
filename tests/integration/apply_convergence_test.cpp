// The convergence property of the apply path: three devices of one user, each with its own
// database and vault, receive one seeded random history of a Personal workspace and a team in
// different orders and batch splits, with repeats, then pass each other what they wrote
// themselves (tag merges). Every synced table, and every stored operation with its flag, ends
// byte-equal on the three, also where records refer to records that come later or never count. BC_CONVERGENCE_SEEDS sets the number of seeds (200 by default).
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/op_history.hpp"

using namespace bc;
using namespace bc::test;
using namespace bc::test::history;

namespace {

int seeds_from_env(int fallback) {
  const char* v = std::getenv("BC_CONVERGENCE_SEEDS");
  return v ? std::atoi(v) : fallback;
}

// The first line where two dumps differ, for a readable failure.
std::string first_difference(const std::string& a, const std::string& b) {
  std::size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  const auto line_start = [](const std::string& s, std::size_t p) {
    const auto nl = s.rfind('\n', p == 0 ? 0 : p - 1);
    return nl == std::string::npos ? 0 : nl + 1;
  };
  const auto line = [&](const std::string& s) {
    const auto from = line_start(s, at);
    return s.substr(from, s.find('\n', from) - from);
  };
  return "\n  " + line(a) + "\n  " + line(b);
}

}  // namespace

TEST(Convergence, ThreeDevicesEndByteEqualWhateverTheOrder) {
  const Cast cast;
  TempDir dir(device_files_base());
  const auto prepared = prepare_device_file(cast, dir);
  Runtime runtime{2, 1};
  const int seeds = seeds_from_env(200);
  std::size_t merged = 0, denied = 0, duplicates = 0, refused = 0, live_team = 0, live_personal = 0, held = 0;
  for (int seed = 0; seed < seeds; ++seed) {
    const auto ops = Generator(cast, static_cast<std::uint64_t>(seed)).run(60);
    std::mt19937_64 rng(static_cast<std::uint64_t>(seed) * 7919 + 1);
    std::vector<std::unique_ptr<Device>> devices;
    for (int d = 0; d < 3; ++d) devices.push_back(std::make_unique<Device>(cast, prepared, d + 1));

    for (auto& device : devices) {
      for (auto& batch : deliveries(ops, rng, 12)) {
        auto out = device->apply(runtime, std::move(batch));
        ASSERT_TRUE(out) << "seed " << seed << ": " << out.error().display();
        merged += out->merged_tags;
        denied += out->denied;
        duplicates += out->duplicates;
        refused += out->rejected.size();
        ASSERT_TRUE(out->conflicts.empty()) << "seed " << seed << ": " << out->conflicts[0].second;
      }
    }
    // Each device passes what it wrote itself (the merges) to the others, until none is new.
    for (int round = 0;; ++round) {
      ASSERT_LT(round, 10) << "seed " << seed << ": the devices keep writing";
      bool sent = false;
      for (auto& from : devices) {
        const auto mine = from->local_ops();
        for (auto& to : devices) {
          if (to == from) continue;
          const auto have = to->op_ids();
          std::vector<oplog::Op> missing;
          for (const auto& op : mine)
            if (!have.contains(op.op_id)) missing.push_back(op);
          if (missing.empty()) continue;
          sent = true;
          auto out = to->apply(runtime, std::move(missing));
          ASSERT_TRUE(out) << "seed " << seed << ": " << out.error().display();
          ASSERT_TRUE(out->rejected.empty()) << "seed " << seed << ": " << out->rejected[0].second;
        }
      }
      if (!sent) break;
    }

    const auto first = devices[0]->dump();
    for (int d = 1; d < 3; ++d) {
      const auto other = devices[d]->dump();
      ASSERT_EQ(first == other, true) << "seed " << seed << ", device " << d + 1 << first_difference(first, other);
    }
    live_team +=
        devices[0]->count("SELECT COUNT(*) FROM connections WHERE team_id LIKE '01HZTEAMX%' AND is_deleted = 0");
    live_personal += devices[0]->count("SELECT COUNT(*) FROM connections WHERE team_id = '" + cast.personal +
                                       "' AND is_deleted = 0");
    // Connections whose credential never came: the reference waits, the rest of the record is there.
    held += devices[0]->count("SELECT COUNT(*) FROM connections WHERE credential_id IS NULL "
                              "AND json_extract(field_clocks, '$.credential_id') IS NOT NULL");
  }
  // The histories exercised what they are for.
  if (seeds >= 50) {
    EXPECT_GT(merged, 0u);
    EXPECT_GT(denied, 0u);
    EXPECT_GT(duplicates, 0u);
    EXPECT_GT(refused, 0u);
    EXPECT_GT(live_team, 0u);
    EXPECT_GT(live_personal, 0u);
    EXPECT_GT(held, 0u);
  }
  std::printf("seeds %d: merged %zu, denied %zu, duplicates %zu, refused %zu, live team %zu, personal %zu, held %zu\n",
              seeds, merged, denied, duplicates, refused, live_team, live_personal, held);
}
