// Import of a 5,000-host OpenSSH configuration on a real database file (goals: preview under
// 500 ms, apply under 2 s), each beside a floor measured in the same run:
//   preview: the file read and split into lines (the least any reader does), ratio preview/floor;
//   apply: the same 5,000 connections created straight through the store with the same extra tag,
//   ratio apply/floor (what apply adds: labels, the jump-host pass and its updates);
//   the signing of the applied changes is reported apart and as apply+sign against the 2 s goal:
//   the command answers once it has signed, and signs as every command does (oplog::flush with
//   the runtime's blocking pool computing signatures beside the thread that stores them, then the
//   checkpoint a large flush holds back), so the bench signs that way on a runtime of the
//   application's size.
// BC_IMPORT_HOSTS changes the size.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>

#include "db/connections.hpp"
#include "db/tags.hpp"
#include "import/import.hpp"
#include "membership/team_keys.hpp"
#include "oplog/flush.hpp"
#include "support/oplog_fixture.hpp"
#include "support/temp_dir.hpp"
#include "util/runtime.hpp"
#include "vault/vault.hpp"

using namespace bc;

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::size_t hosts() {
  const char* v = std::getenv("BC_IMPORT_HOSTS");
  return v && *v ? static_cast<std::size_t>(std::strtoull(v, nullptr, 10)) : 5000;
}

// A configuration as people keep them: a few wildcard sections, a bastion, and one section per
// host with its name, port, user, key, an occasional jump host and forward.
std::string config_text(std::size_t n) {
  std::string t = "Host *.internal\n    User ops\n    ServerAliveInterval 30\n\nHost bastion\n"
                  "    HostName bastion.example.com\n    User jump\n\n";
  for (std::size_t i = 0; i < n; ++i) {
    t += "Host srv-" + std::to_string(i) + "\n    HostName 10." + std::to_string(i / 65536 % 256) + "." +
         std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + "\n";
    if (i % 4 == 0) t += "    Port 2222\n";
    t += "    User u" + std::to_string(i % 10) + "\n    IdentityFile ~/.ssh/id_team" + std::to_string(i % 5) + "\n";
    if (i % 3 == 0) t += "    ProxyJump bastion\n";
    if (i % 10 == 0) t += "    LocalForward " + std::to_string(8000 + i % 100) + " localhost:80\n";
    t += "\n";
  }
  t += "Host * !bastion\n    ForwardAgent no\n";
  return t;
}

struct Env {
  Env() : vault(vault::Vault::create()) {
    auto c = db.conn();
    const auto me = test::make_keys("LOCAL", 0x11);
    (void)c->run("INSERT INTO app_settings (key, value) VALUES ('identity.user_id', ?)", me.user_id());
    (void)c->run("INSERT INTO users (user_id, display_name, ed25519_pubkey, x25519_pubkey, created_at, updated_at) "
                 "VALUES (?, 'Local', ?, ?, 1, 1)",
                 me.user_id(), std::span<const std::uint8_t>(me.signing_public()),
                 std::span<const std::uint8_t>(me.encryption_public()));
    vault->unlock(test::make_keys("LOCAL", 0x11));
    personal = db.personal_team_id();
    (void)membership::wrap_for_member(*c, personal, 1, std::vector<std::uint8_t>(32, 7), me.user_id(),
                                      me.encryption_public(), me.user_id(), 1);
    (void)oplog::flush_outbox(db.pool, *vault);
  }
  test::TestDb db{};
  std::shared_ptr<vault::Vault> vault;
  std::string personal;
};

void fail_if(bool bad, const char* what) {
  if (bad) {
    std::fprintf(stderr, "import bench: %s\n", what);
    std::abort();
  }
}

struct Files {
  Files() {
    path = (dir.path() / "config").string();
    std::ofstream(path, std::ios::binary) << config_text(hosts());
  }
  test::TempDir dir;
  std::string path;
};

Files& files() {
  static Files f;
  return f;
}

void BM_Preview(benchmark::State& state) {
  Env env;
  const std::string& path = files().path;
  double preview_s = 0, floor_s = 0;
  std::size_t found = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto text = import::read_text_file(path, import::kMaxImportFile);
    fail_if(!text, "read");
    std::size_t lines = 0;
    for (std::size_t at = text->find('\n'); at != std::string::npos; at = text->find('\n', at + 1)) ++lines;
    benchmark::DoNotOptimize(lines);
    floor_s += since(t0);
    t0 = Clock::now();
    auto p = import::preview(env.db.pool, import::ImportSource::SshConfig, path, std::nullopt,
                             std::filesystem::path("/home/u"));
    preview_s += since(t0);
    fail_if(!p, "preview");
    found = p->candidates.size();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["hosts"] = static_cast<double>(found);
  state.counters["preview_ms"] = preview_s / n * 1e3;
  state.counters["floor_ms"] = floor_s / n * 1e3;
  state.counters["ratio"] = preview_s / floor_s;
  state.counters["of_goal_500ms"] = preview_s / n / 0.5;
}
BENCHMARK(BM_Preview)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Apply(benchmark::State& state) {
  const std::string& path = files().path;
  Runtime runtime{4, 4};  // the application's runtime
  double apply_s = 0, sign_s = 0, floor_s = 0;
  std::int64_t created = 0;
  for (auto _ : state) {
    // The floor: the same connections created straight through the store, in a fresh database.
    {
      Env env;
      auto p = import::preview(env.db.pool, import::ImportSource::SshConfig, path, std::nullopt, std::nullopt);
      fail_if(!p, "preview");
      db::tags::TagInput tag;
      tag.key = "source";
      tag.value = "ssh";
      auto made = db::tags::create_tag(env.db.pool, tag);
      fail_if(!made, "tag");
      const std::vector<std::string> tag_ids = {made->id};
      const auto t0 = Clock::now();
      for (const auto& c : p->candidates) {
        db::connections::ConnectionInput in{};
        in.name = c.name;
        in.host = c.host;
        in.port = static_cast<std::uint64_t>(c.port);
        in.username = c.username;
        in.port_forwards = c.port_forwards;
        in.tag_ids = tag_ids;
        fail_if(!db::connections::create_connection(env.db.pool, in), "create");
      }
      floor_s += since(t0);
    }
    Env env;
    auto p = import::preview(env.db.pool, import::ImportSource::SshConfig, path, std::nullopt, std::nullopt);
    fail_if(!p, "preview");
    import::ImportRequest req;
    req.candidates = std::move(p->candidates);
    req.extra_tags = {"source:ssh"};
    auto t0 = Clock::now();
    auto r = import::apply(env.db.pool, *env.vault, req, std::nullopt);
    apply_s += since(t0);
    fail_if(!r, "apply");
    created = r->created;
    t0 = Clock::now();
    oplog::FlushOptions signing;
    signing.signers = runtime.blocking().get_executor();
    auto flushing = oplog::flush(env.db.pool, env.vault, std::move(signing));
    fail_if(!runtime.block_on(std::move(flushing)), "sign");
    sign_s += since(t0);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["created"] = static_cast<double>(created);
  state.counters["apply_ms"] = apply_s / n * 1e3;
  state.counters["floor_ms"] = floor_s / n * 1e3;
  state.counters["ratio"] = apply_s / floor_s;
  state.counters["sign_ms"] = sign_s / n * 1e3;
  state.counters["of_goal_2s"] = (apply_s + sign_s) / n / 2.0;
  runtime.stop();
}
BENCHMARK(BM_Apply)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
