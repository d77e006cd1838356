// The store writer that the crash-safety test kills at random points: opens the store the way
// the program does, then writes connections in a loop, signing the change log every few writes.
//   bc-store-writer DB-FILE NAME-PREFIX
// After each change is committed it prints "ack {connection id}" (and "flushed {n}" after a
// signing), written straight to standard output, so a line printed is a change the store
// acknowledged. Runs until it is killed; exits 1 when a write fails.
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "db/connections.hpp"
#include "db/db.hpp"
#include "oplog/flush.hpp"
#include "vault/vault.hpp"

namespace {

void say(const std::string& line) {
  const std::string text = line + "\n";
  std::size_t off = 0;
  while (off < text.size()) {
    const auto n = ::write(1, text.data() + off, text.size() - off);
    if (n <= 0) std::_Exit(1);
    off += static_cast<std::size_t>(n);
  }
}

int failed(const std::string& what, const bc::AppError& e) {
  std::fprintf(stderr, "bc-store-writer: %s: %s\n", what.c_str(), e.display().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: bc-store-writer DB-FILE NAME-PREFIX\n", stderr);
    return 2;
  }
  if (sodium_init() < 0) return 1;
  const std::string prefix = argv[2];
  auto pool = bc::db::open(argv[1]);
  if (!pool) return failed("open", pool.error());

  // A local identity, so that the change log can be signed.
  std::vector<std::uint8_t> secret(64, 0x5C);
  auto keys = bc::vault::KeySet::from_secret("UWRITER", "DWRITER", secret);
  {
    auto c = pool->acquire();
    if (!c) return failed("acquire", c.error());
    auto st =
        (*c)->run("INSERT OR IGNORE INTO app_settings (key, value) VALUES ('identity.user_id', ?)", keys.user_id());
    if (st)
      st = (*c)->run(
          "INSERT OR IGNORE INTO users (user_id, display_name, ed25519_pubkey, x25519_pubkey, created_at, updated_at) "
          "VALUES (?, 'Writer', ?, ?, 1, 1)",
          keys.user_id(), std::span<const std::uint8_t>(keys.signing_public()),
          std::span<const std::uint8_t>(keys.encryption_public()));
    if (!st) return failed("identity", st.error());
  }
  auto vault = bc::vault::Vault::create();
  vault->unlock(std::move(keys));

  for (std::uint64_t i = 0;; ++i) {
    bc::db::connections::ConnectionInput in;
    in.name = prefix + "-" + std::to_string(i);
    in.host = "h" + std::to_string(i) + ".example.org";
    in.port = 22;
    in.notes = std::string(i % 97, 'n');  // rows of different sizes
    auto created = bc::db::connections::create_connection(*pool, in);
    if (!created) return failed("create", created.error());
    say("ack " + created->id);
    if (i % 5 == 4) {
      auto n = bc::oplog::flush_outbox(*pool, *vault);
      if (!n) return failed("flush", n.error());
      say("flushed " + std::to_string(*n));
    }
  }
}
