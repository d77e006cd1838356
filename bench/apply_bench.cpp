// Applying received operations: 10,000 operations into the Personal workspace and into a team, in
// pages of 500 as sync delivers them, beside the Ed25519 verification floor measured in the same
// run (every received operation is verified once); the access replay that a membership change
// causes in a team whose log holds 10,000 and 100,000 operations; and a longer run of the
// convergence property (BC_CONVERGENCE_SEEDS, BC_CONVERGENCE_STEPS).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>

#include "membership/remote_ops.hpp"
#include "membership/team_keys.hpp"
#include "oplog/access.hpp"
#include "oplog/apply.hpp"
#include "support/op_history.hpp"
#include "support/oplog_fixture.hpp"
#include "util/runtime.hpp"
#include "vault/keywrap.hpp"

using namespace bc;
using namespace bc::test;
using json = nlohmann::json;

namespace {

constexpr std::size_t kPage = 500;

vault::KeySet local_keys() { return make_keys("LOCAL", 0x11); }
// Another device of the local user: its Personal operations verify with the local user's key.
vault::KeySet phone_keys() {
  return vault::KeySet::from_secret(local_keys().user_id(), "DPHONE", std::vector<std::uint8_t>(64, 0x11));
}

std::size_t env_size(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<std::size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

// Seconds per Ed25519 verification of an operation's signing bytes with its author's key.
double verify_floor(const std::vector<oplog::Op>& ops, const std::map<std::string, vault::PublicKey>& keys) {
  const auto t0 = std::chrono::steady_clock::now();
  std::size_t ok = 0;
  for (const auto& op : ops)
    ok += security::verify_signature(keys.at(op.author_user_id), op.signing_bytes(), op.signature);
  if (ok != ops.size()) std::abort();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  benchmark::DoNotOptimize(ok);
  return s / static_cast<double>(ops.size());
}

// A migrated database whose local user holds the Personal workspace's key; vault unlocked.
struct Env {
  Env() : vault(vault::Vault::create()) {
    auto c = db.conn();
    const auto me = local_keys();
    (void)c->run("INSERT INTO app_settings (key, value) VALUES ('identity.user_id', ?)", me.user_id());
    (void)c->run("INSERT INTO users (user_id, display_name, ed25519_pubkey, x25519_pubkey, created_at, updated_at) "
                 "VALUES (?, 'Local', ?, ?, 1, 1)",
                 me.user_id(), std::span<const std::uint8_t>(me.signing_public()),
                 std::span<const std::uint8_t>(me.encryption_public()));
    vault->unlock(local_keys());
    personal = db.personal_team_id();
    (void)membership::wrap_for_member(*c, personal, 1, std::vector<std::uint8_t>(32, 7), me.user_id(),
                                      me.encryption_public(), me.user_id(), 1);
    (void)oplog::flush_outbox(db.pool, *vault);
  }
  TestDb db{};
  std::shared_ptr<vault::Vault> vault;
  std::string personal;
};

json connection(std::size_t i) {
  return {{"name", "server " + std::to_string(i)},
          {"host", "host" + std::to_string(i) + ".example"},
          {"port", 22},
          {"notes", "some notes"},
          {"created_at", 1}};
}

// The team: a founder and five editors; the operations after the first `founding` are the
// editors' new connections.
struct TeamLog {
  TeamLog() : founder(make_keys("F", 1)), team(team_id_for(founder)) {
    for (int i = 0; i < 5; ++i)
      editors.push_back(make_keys("E" + std::to_string(i), static_cast<std::uint8_t>(10 + i)));
  }
  std::vector<oplog::Op> founding() {
    std::vector<oplog::Op> ops = {make_op(founder, "F0", team, "teams", team, "INSERT",
                                          {{"name", "Ops"}, {"created_at", 1}}, 500),
                                  make_op(founder, "F1", team, "team_members", founder.user_id(), "INSERT",
                                          member_payload(founder, "ADMIN", founder.user_id()), 501)};
    for (std::size_t i = 0; i < editors.size(); ++i)
      ops.push_back(make_op(founder, "F" + std::to_string(i + 2), team, "team_members", editors[i].user_id(), "INSERT",
                            member_payload(editors[i], "EDITOR", founder.user_id()), 502 + i));
    return ops;
  }
  std::vector<oplog::Op> edits(std::size_t n, std::size_t first = 0) {
    std::vector<oplog::Op> ops;
    ops.reserve(n);
    for (std::size_t i = first; i < first + n; ++i)
      ops.push_back(make_op(editors[i % editors.size()], "E" + std::to_string(i), team, "connections",
                            "C" + std::to_string(i), "INSERT", connection(i), 1000 + i));
    return ops;
  }
  vault::KeySet founder;
  std::string team;
  std::vector<vault::KeySet> editors;
};

void apply_pages(Runtime& runtime, Env& env, const std::vector<oplog::Op>& ops, benchmark::State& state) {
  for (std::size_t at = 0; at < ops.size(); at += kPage) {
    std::vector<oplog::Op> page(ops.begin() + static_cast<std::ptrdiff_t>(at),
                                ops.begin() + static_cast<std::ptrdiff_t>(std::min(ops.size(), at + kPage)));
    auto out = runtime.block_on(oplog::apply_remote(env.db.pool, env.vault, std::move(page), "peer"));
    if (!out || !out->rejected.empty() || out->denied > 0) state.SkipWithError("a page was not applied");
  }
}

// CPU seconds used by the whole process so far (every thread: the apply runs on the runtime's).
double process_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Runs `prepare` (untimed: a fresh database), then the floor, the apply and the floor again, per
// iteration; the ratio of each iteration is its apply time over the mean of the two floors around
// it (the machine's load changes between runs), and the median ratio is reported. The same ratio
// of CPU time is reported beside it: on a machine shared with other work the wall-clock ratio
// moves with the load (the apply waits for the disk and is preempted more often than the floor's
// tight loop), the CPU ratio much less.
template <class Prepare, class Apply>
void measure_against_floor(benchmark::State& state, std::size_t n, Prepare prepare, Apply apply) {
  std::vector<double> ratios, floors, cpu_ratios;
  for (auto _ : state) {
    state.PauseTiming();
    auto round = prepare();
    double cpu0 = process_cpu_s();
    const double before = round.floor();
    const double before_cpu = process_cpu_s() - cpu0;
    state.ResumeTiming();
    cpu0 = process_cpu_s();
    const auto t0 = std::chrono::steady_clock::now();
    apply(round);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double took_cpu = process_cpu_s() - cpu0;
    state.PauseTiming();
    cpu0 = process_cpu_s();
    const double after = round.floor();
    const double after_cpu = process_cpu_s() - cpu0;
    const double floor_batch = (before + after) / 2 * static_cast<double>(n);
    ratios.push_back(took / floor_batch);
    cpu_ratios.push_back(took_cpu / ((before_cpu + after_cpu) / 2));
    floors.push_back(floor_batch);
    round.env.reset();
    state.ResumeTiming();
  }
  std::sort(ratios.begin(), ratios.end());
  std::sort(cpu_ratios.begin(), cpu_ratios.end());
  std::sort(floors.begin(), floors.end());
  state.counters["verify_floor_ms"] = floors[floors.size() / 2] * 1e3;
  state.counters["x_verify_floor"] = ratios[ratios.size() / 2];
  state.counters["x_verify_floor_cpu"] = cpu_ratios[cpu_ratios.size() / 2];
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

struct Round {
  std::unique_ptr<Env> env;
  std::vector<oplog::Op> ops;
  std::map<std::string, vault::PublicKey> keys;
  double floor() const { return verify_floor(ops, keys); }
};

// 10,000 new connections from another device of the local user, in pages of 500.
void BM_ApplyPersonal(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const auto phone = phone_keys();
  Runtime runtime{2, 1};
  measure_against_floor(
      state, n,
      [&] {
        Round r{std::make_unique<Env>(), {}, {{phone.user_id(), phone.signing_public()}}};
        for (std::size_t i = 0; i < n; ++i)
          r.ops.push_back(make_op(phone, "P" + std::to_string(i), r.env->personal, "connections",
                                  "C" + std::to_string(i), "INSERT", connection(i), 1000 + i));
        return r;
      },
      [&](Round& r) { apply_pages(runtime, *r.env, r.ops, state); });
  runtime.stop();
}
BENCHMARK(BM_ApplyPersonal)->Arg(10'000)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// 10,000 new connections by the team's editors, in pages of 500 (verified by the access check).
void BM_ApplyTeam(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  TeamLog log;
  const auto founding = log.founding();
  Runtime runtime{2, 1};
  std::size_t round = 0;
  measure_against_floor(
      state, n,
      [&] {
        Round r{std::make_unique<Env>(), {}, {}};
        (void)runtime.block_on(oplog::apply_remote(r.env->db.pool, r.env->vault, founding, "peer"));
        // New operations each round: the signature cache of the access check never holds them yet.
        r.ops = log.edits(n, ++round * 10'000'000);
        for (const auto& e : log.editors) r.keys.emplace(e.user_id(), e.signing_public());
        return r;
      },
      [&](Round& r) { apply_pages(runtime, *r.env, r.ops, state); });
  runtime.stop();
}
BENCHMARK(BM_ApplyTeam)->Arg(10'000)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// A team whose log holds N operations receives one batch with a new member: every operation of
// the team is decided again. Each round is rolled back, so the log stays at N. The first replay
// after start verifies every signature; later ones find the verdicts in the process's cache.
void BM_ReplayAfterMembershipChange(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  Env env;
  TeamLog log;
  {
    // The founding first, as every log holds it, then the edits in pages.
    auto c = env.db.conn();
    const auto founding = log.founding();
    auto edits = log.edits(n - founding.size());
    std::size_t applied = 0;
    for (std::size_t at = 0; at < edits.size() + kPage; at += kPage) {
      auto tx = db::Transaction::begin(*c, db::Transaction::Mode::Immediate);
      std::vector<oplog::Op> page = founding;
      if (at > 0) {
        const auto from = edits.begin() + static_cast<std::ptrdiff_t>(at - kPage);
        page.assign(from, edits.begin() + static_cast<std::ptrdiff_t>(std::min(edits.size(), at)));
      }
      auto out = oplog::apply_ops(*c, *env.vault, page, "peer");
      applied += out ? out->applied : 0;
      (void)tx->commit();
    }
    if (applied != n) state.SkipWithError("the team's log was not applied");
  }
  const auto newcomer = make_keys("NEW", 0x77);
  auto c = env.db.conn();
  std::size_t round = 0;
  for (auto _ : state) {
    ++round;
    const std::vector<oplog::Op> batch = {
        make_op(log.founder, "ADD" + std::to_string(round), log.team, "team_members", newcomer.user_id(), "INSERT",
                member_payload(newcomer, "READER", log.founder.user_id()), 2'000'000 + round)};
    auto tx = db::Transaction::begin(*c, db::Transaction::Mode::Immediate);
    auto out = oplog::apply_ops(*c, *env.vault, batch, "peer");
    if (!out || out->applied != 1) state.SkipWithError("the membership change was not applied");
    // Dropped: rolled back.
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_ReplayAfterMembershipChange)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The convergence property over more and longer histories than the test run.
void BM_ConvergenceLong(benchmark::State& state) {
  const int seeds = static_cast<int>(env_size("BC_CONVERGENCE_SEEDS", 300));
  const int steps = static_cast<int>(env_size("BC_CONVERGENCE_STEPS", 200));
  const history::Cast cast;
  TempDir dir(history::device_files_base());
  const auto prepared = history::prepare_device_file(cast, dir);
  Runtime runtime{2, 1};
  std::mt19937_64 rng(99);
  for (auto _ : state) {
    for (int seed = 0; seed < seeds; ++seed) {
      const auto ops = history::Generator(cast, 1'000'000 + static_cast<std::uint64_t>(seed)).run(steps);
      std::vector<std::unique_ptr<history::Device>> devices;
      for (int d = 0; d < 3; ++d) devices.push_back(std::make_unique<history::Device>(cast, prepared, d + 1));
      for (auto& device : devices)
        for (auto& batch : history::deliveries(ops, rng, 40))
          if (!device->apply(runtime, std::move(batch))) state.SkipWithError("a batch failed");
      for (bool sent = true; sent;) {
        sent = false;
        for (auto& from : devices)
          for (auto& to : devices) {
            if (to == from) continue;
            const auto have = to->op_ids();
            std::vector<oplog::Op> missing;
            for (auto& op : from->local_ops())
              if (!have.contains(op.op_id)) missing.push_back(op);
            if (missing.empty()) continue;
            sent = true;
            (void)to->apply(runtime, std::move(missing));
          }
      }
      const auto first = devices[0]->dump();
      if (devices[1]->dump() != first || devices[2]->dump() != first) {
        state.SkipWithError(("devices diverged at seed " + std::to_string(seed)).c_str());
        return;
      }
    }
  }
  state.counters["seeds"] = seeds;
  state.counters["steps"] = steps;
  runtime.stop();
}
BENCHMARK(BM_ConvergenceLong)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
