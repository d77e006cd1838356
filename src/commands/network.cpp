// Commands of the peers, sync and pairing area: the network status and settings, a sync round on
// demand; the known peers are in commands/peers.cpp and pairing in commands/pairing.cpp.
#include "net/network.hpp"

#include <map>
#include <set>

#include "commands/table.hpp"
#include "db/peers.hpp"
#include "db/users.hpp"
#include "lib/sign.hpp"
#include "net/address.hpp"
#include "net/cert.hpp"
#include "net/relay_link.hpp"
#include "net/status.hpp"
#include "net/sync.hpp"
#include "security/identity/fingerprint.hpp"
#include "util/notifier.hpp"
#include "vault/vault.hpp"

// g++ 12 reports Asio's awaitable frames (allocated by its recycling allocator and freed by the
// matching operator delete) as mismatched once it inlines them; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bc::commands {
namespace {

asio::awaitable<Result<json>> net_status(std::shared_ptr<AppState> state, Args) {
  auto s = co_await net::status(*state->net);
  co_return s.to_json();
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

asio::awaitable<Result<json>> net_configure(std::shared_ptr<AppState> state, Args args) {
  BC_CO_TRY(json value, args.value("settings"));
  if (!value.is_object()) co_return fail(args.invalid("settings", "invalid type: expected struct NetSettings"));
  auto settings = net::read_settings(value.dump());
  if (!settings) co_return fail(args.invalid("settings", "invalid value: expected struct NetSettings"));
  settings->relay_url = std::string(trim(settings->relay_url));
  if (settings->relay == net::RelayMode::Custom) {
    const std::string lowered = lower_ascii(settings->relay_url);
    if (!lowered.starts_with("https://") && !lowered.starts_with("http://"))
      co_return fail(AppError::validation("Enter the relay's URL, starting with https://"));
    // The scheme is read without regard to case, the rest as typed.
    const auto scheme_end = settings->relay_url.find("://");
    const std::string as_read = lowered.substr(0, scheme_end) + settings->relay_url.substr(scheme_end);
    if (!net::relay_target(as_read)) co_return fail(AppError::validation("That relay URL isn't valid"));
  }
  BC_CO_TRY_VOID(db::users::set_app_setting(state->db, net::kSettingsKey, net::settings_text(*settings)));
  (void)co_await net::stop(*state->net);
  (void)co_await net::start(*state->net);
  auto s = co_await net::status(*state->net);
  co_return s.to_json();
}

asio::awaitable<Result<json>> sync_now(std::shared_ptr<AppState> state, Args) {
  co_await sign_changes(*state);
  BC_CO_TRY(auto node, co_await net::running_node(*state->net));
  auto summary = co_await net::sync::run_round(node.endpoint, node.context, true);
  co_return summary.to_json();
}

}  // namespace

void register_network_commands(CommandTable& t) {
  register_peer_commands(t);
  t.add_task("net_status", net_status);
  t.add_task("net_configure", net_configure);
  t.add_task("sync_now", sync_now);
  register_pairing_commands(t);
}

}  // namespace bc::commands
