// The per-hop authentication sequence: user name, the none probe, the stored material (password,
// key, agent), then at most three interactive rounds.
#include "ssh/engine/auth.hpp"

#include <libssh/libssh.h>

#include <algorithm>
#include <cctype>

#include "ssh/engine/agent.hpp"
#include "ssh/engine/engine_internal.hpp"
#include "sshkey/openssh_key.hpp"
#include "util/text.hpp"

namespace bc::ssh {

namespace {

constexpr int kInteractiveRounds = 3;
constexpr int kPassphraseTries = 3;

AppError cancelled() { return AppError::ssh("Cancelled"); }

std::string_view trim_ws(std::string_view s) {
  auto sp = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// A NUL-terminated copy for libssh's C strings, wiped when dropped.
SecretBytes c_string(const SecretBytes& s) {
  SecretBytes out(s.size() + 1);
  std::copy(s.data(), s.data() + s.size(), out.data());
  out.data()[s.size()] = 0;
  return out;
}
const char* c_str(const SecretBytes& nul_terminated) { return reinterpret_cast<const char*>(nul_terminated.data()); }

// OpenSSH's own order of method names; libssh reports the list as a set.
std::string method_names(int mask) {
  static const std::pair<int, const char*> names[] = {
      {SSH_AUTH_METHOD_PUBLICKEY, "publickey"}, {SSH_AUTH_METHOD_GSSAPI_MIC, "gssapi-with-mic"},
      {SSH_AUTH_METHOD_PASSWORD, "password"},   {SSH_AUTH_METHOD_INTERACTIVE, "keyboard-interactive"},
      {SSH_AUTH_METHOD_HOSTBASED, "hostbased"},
  };
  std::string out;
  for (auto [bit, name] : names) {
    if (mask & bit) {
      if (!out.empty()) out += ',';
      out += name;
    }
  }
  return out;
}

int no_prompt(const char*, char*, std::size_t, int, int, void*) { return -1; }

struct Sequence {
  Engine& e;
  Hop& hop;
  ssh_session s;
  std::string user;
  int methods = 0;

  bool offers(int m) const { return (methods & m) != 0; }
  void refresh() { methods = ssh_userauth_list(s, nullptr); }

  // Drives one libssh authentication call to its answer.
  Co<int> drive(const std::function<int()>& call) {
    int rc;
    while ((rc = call()) == SSH_AUTH_AGAIN) co_await e.loop.turn();
    hop.check_banner();
    if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) refresh();
    co_return rc;
  }

  Co<int> password(const SecretBytes& pw) {
    auto c = c_string(pw);
    std::function<int()> call = [&] { return ssh_userauth_password(s, user.c_str(), c_str(c)); };
    co_return co_await drive(call);
  }

  Co<Status> save_password(SecretBytes pw) {
    auto start = [this, pw = std::move(pw)](AnswerOnce<bool> done) mutable {
      e.hooks->save_password(hop.params, user, std::move(pw), std::move(done));
    };
    co_await e.loop.call<bool>(std::move(start), false);
    co_return Status{};
  }

  Co<Result<bool>> agent() {
    const std::string socket = e.options.agent_socket;
    std::move_only_function<Result<std::vector<agent::Identity>>()> list = [socket] {
      return agent::list_identities(socket);
    };
    auto ids = co_await e.blocking<std::vector<agent::Identity>>(std::move(list));
    if (!ids) co_return fail(AppError::ssh("Could not use the SSH agent: " + ids.error().detail()));
    if (ids->empty()) co_return false;
    std::function<int()> call = [&] { return ssh_userauth_agent(s, user.c_str()); };
    int rc = co_await drive(call);
    if (rc == SSH_AUTH_SUCCESS) co_return true;
    if (rc == SSH_AUTH_ERROR) co_return fail(AppError::ssh("Could not use the SSH agent: " + hop.error()));
    co_return false;
  }

  Co<Result<bool>> keyboard_interactive(const SecretBytes* given) {
    bool save_offer = given == nullptr;
    bool first_prompt = true;
    std::optional<SecretBytes> marked;
    std::function<int()> next = [&] { return ssh_userauth_kbdint(s, user.c_str(), nullptr); };
    int rc = co_await drive(next);
    for (;;) {
      if (rc == SSH_AUTH_SUCCESS) {
        if (marked) co_await save_password(std::move(*marked));
        co_return true;
      }
      if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) co_return false;
      if (rc != SSH_AUTH_INFO) co_return fail(AppError::ssh(hop.error()));

      const char* instruction = ssh_userauth_kbdint_getinstruction(s);
      if (instruction && !trim_ws(instruction).empty()) e.emit(BannerEvent{instruction});
      const char* name = ssh_userauth_kbdint_getname(s);
      const std::string exchange(trim_ws(name ? name : ""));
      int n = ssh_userauth_kbdint_getnprompts(s);
      for (int i = 0; i < n; ++i) {
        char echo = 0;
        const char* p = ssh_userauth_kbdint_getprompt(s, static_cast<unsigned>(i), &echo);
        std::string prompt = p ? p : "";
        const bool first = std::exchange(first_prompt, false);
        if (first && given && !echo) {
          auto c = c_string(*given);
          ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), c_str(c));
          continue;
        }
        std::optional<std::string> label;
        std::string lower = prompt;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (save_offer && !echo && lower.find("password") != std::string::npos) {
          label = password_save_label(hop.params);
          save_offer = false;
        }
        PromptEvent question{std::string(trim_ws(prompt)), echo != 0, label, exchange};
        auto reply = co_await e.ask(std::move(question));
        if (!reply.value) co_return fail(cancelled());
        auto c = c_string(*reply.value);
        ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), c_str(c));
        // Only a prompt that offered saving can store its answer: for a key credential the
        // store would take the text as the key's passphrase.
        if (reply.save && label) marked = std::move(*reply.value);
      }
      rc = co_await drive(next);
    }
  }

  Co<Result<KeyPtr>> decode(const SecretBytes& key_text, const SecretBytes* passphrase) {
    auto text = std::make_shared<SecretBytes>(c_string(key_text));
    auto pass = passphrase ? std::make_shared<SecretBytes>(c_string(*passphrase)) : nullptr;
    std::move_only_function<Result<KeyPtr>()> job = [text, pass] { return decode_private_key(*text, pass.get()); };
    co_return co_await e.blocking<KeyPtr>(std::move(job));
  }

  static AppError unreadable(const AuthKey& k, const AppError& why) {
    return AppError::ssh("Could not read the private key \"" + k.label + "\": " + why.detail());
  }

  Co<Result<KeyPtr>> load_key(const AuthKey& k) {
    const SecretBytes* stored = k.passphrase ? &*k.passphrase : nullptr;
    auto first = co_await decode(k.private_key, stored);
    if (first) co_return first;
    // A file refused for what it holds stays refused whatever the passphrase.
    if (first.error().kind() == AppError::Kind::Validation) co_return fail(unreadable(k, first.error()));
    if (!(is_encrypted_private_key(k.private_key.view()) && !stored)) {
      if (!stored) co_return fail(unreadable(k, first.error()));
      e.emit_status("The stored passphrase is incorrect.");
    }
    std::optional<std::string> save_label;
    if (hop.params.credential && hop.params.credential->kind == CredentialKind::Key)
      save_label = "Save passphrase to \"" + hop.params.credential->name + "\"";
    for (int attempt = 0; attempt < kPassphraseTries; ++attempt) {
      PromptEvent question{"Passphrase for key \"" + k.label + "\":", false, save_label};
      auto reply = co_await e.ask(std::move(question));
      if (!reply.value) co_return fail(cancelled());
      auto key = co_await decode(k.private_key, &*reply.value);
      if (!key && key.error().kind() == AppError::Kind::Validation) co_return fail(unreadable(k, key.error()));
      if (key) {
        if (reply.save && save_label) {
          auto start = [this, pp = std::move(*reply.value)](AnswerOnce<bool> done) mutable {
            e.hooks->save_passphrase(hop.params, std::move(pp), std::move(done));
          };
          co_await e.loop.call<bool>(std::move(start), false);
        }
        co_return key;
      }
      e.emit_status("Incorrect passphrase, please try again.");
    }
    co_return fail(AppError::ssh("Could not decrypt the private key \"" + k.label + "\""));
  }

  // Step 4: the stored material. Returns true when authenticated.
  Co<Result<bool>> stored() {
    const auto& auth = hop.params.auth;
    if (std::holds_alternative<AuthNone>(auth)) {
      if (!offers(SSH_AUTH_METHOD_PUBLICKEY)) co_return false;
      auto r = co_await agent();
      co_return r&&* r;
    }
    if (auto* pw = std::get_if<AuthPassword>(&auth)) {
      if (offers(SSH_AUTH_METHOD_PASSWORD)) {
        int rc = co_await password(pw->password);
        if (rc == SSH_AUTH_SUCCESS) co_return true;
        if (rc == SSH_AUTH_ERROR) co_return fail(AppError::ssh(hop.error()));
      }
      if (offers(SSH_AUTH_METHOD_INTERACTIVE)) {
        BC_CO_TRY(bool r, co_await keyboard_interactive(&pw->password));
        if (r) co_return true;
      }
      e.emit_status("The stored password was rejected.");
      co_return false;
    }
    if (auto* k = std::get_if<AuthKey>(&auth)) {
      if (!offers(SSH_AUTH_METHOD_PUBLICKEY)) co_return false;
      BC_CO_TRY(auto key, co_await load_key(*k));
      ssh_key raw = key.get();
      std::function<int()> call = [&] { return ssh_userauth_publickey(s, user.c_str(), raw); };
      int rc = co_await drive(call);
      if (rc == SSH_AUTH_SUCCESS) co_return true;
      if (rc == SSH_AUTH_ERROR) co_return fail(AppError::ssh(hop.error()));
      e.emit_status("The server did not accept the key \"" + k->label + "\".");
      co_return false;
    }
    // AuthAgent
    if (!offers(SSH_AUTH_METHOD_PUBLICKEY)) co_return false;
    auto r = co_await agent();
    if (r && *r) co_return true;
    if (!r) e.emit_status(r.error().detail());
    e.emit_status("No SSH agent key was accepted.");
    co_return false;
  }

  Co<Status> interactive() {
    for (int round = 0;; ++round) {
      if (round == kInteractiveRounds || !(offers(SSH_AUTH_METHOD_PASSWORD) || offers(SSH_AUTH_METHOD_INTERACTIVE)))
        co_return fail(AppError::ssh("Permission denied (" + method_names(methods) + ")"));
      if (offers(SSH_AUTH_METHOD_PASSWORD)) {
        auto label = password_save_label(hop.params);
        PromptEvent question{user + "@" + hop.params.host + "'s password:", false, label};
        auto reply = co_await e.ask(std::move(question));
        if (!reply.value) co_return fail(cancelled());
        int rc = co_await password(*reply.value);
        if (rc == SSH_AUTH_SUCCESS) {
          if (reply.save && label) co_await save_password(std::move(*reply.value));
          co_return Status{};
        }
        if (rc == SSH_AUTH_ERROR) co_return fail(AppError::ssh(hop.error()));
      } else {
        BC_CO_TRY(bool r, co_await keyboard_interactive(nullptr));
        if (r) co_return Status{};
      }
      e.emit_status("Permission denied, please try again.");
    }
  }
};

}  // namespace

std::optional<std::string> password_save_label(const HopSpec& hop) {
  if (!hop.credential) return "Save password to the vault";
  if (hop.credential->kind == CredentialKind::Password)
    return "Update the password saved in \"" + hop.credential->name + "\"";
  return std::nullopt;
}

namespace {

// The OpenSSH container in a key text, when the text is one: its public blob and cipher sit outside
// the encrypted section.
std::optional<security::OpenSshKey> openssh_container(std::string_view text, security::ParseFailure& failure) {
  const std::string_view trimmed = bc::text::trim(text);
  if (trimmed.find("BEGIN OPENSSH PRIVATE KEY") == std::string_view::npos) return std::nullopt;
  return security::parse_openssh_private_key(trimmed, failure);
}

// The public half libssh decoded from the private section, against the container's public blob
// (the key the user saw, and whose fingerprint was stored). An unencrypted container is checked when
// it is parsed; an encrypted one only now, once its private section could be read.
Status check_decoded_matches_container(std::string_view text, const ssh_key decoded) {
  security::ParseFailure failure;
  auto container = openssh_container(text, failure);
  if (!container) {
    if (failure.message.empty()) return {};  // PEM or PKCS#8: no separate public part
    return fail(AppError::validation(failure.message));
  }
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(decoded, &b64) != SSH_OK || !b64)
    return fail(AppError::ssh("the key is damaged or of an unsupported type"));
  const auto decoded_blob = wire::base64_decode(b64);
  ssh_string_free_char(b64);
  if (!decoded_blob || *decoded_blob != container->public_blob)
    return fail(AppError::validation("the file's public key does not match its private key"));
  return {};
}

}  // namespace

bool is_encrypted_private_key(std::string_view text) {
  if (text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos) return true;
  if (text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos) return true;
  security::ParseFailure failure;
  auto container = openssh_container(text, failure);
  return container && container->encrypted();
}

Result<KeyPtr> decode_private_key(const SecretBytes& nul_terminated_text,
                                  const SecretBytes* nul_terminated_passphrase) {
  ssh_key key = nullptr;
  const char* pass = nul_terminated_passphrase ? c_str(*nul_terminated_passphrase) : nullptr;
  std::string_view text = nul_terminated_text.view();
  if (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  if (ssh_pki_import_privkey_base64(c_str(nul_terminated_text), pass, no_prompt, nullptr, &key) == SSH_OK && key) {
    KeyPtr decoded(key);
    BC_TRY_VOID(check_decoded_matches_container(text, decoded.get()));
    return decoded;
  }
  if (text.find("-----BEGIN ") == std::string_view::npos || text.find("PRIVATE KEY-----") == std::string_view::npos)
    return fail(AppError::ssh("the text is not a private key"));
  if (is_encrypted_private_key(text))
    return fail(AppError::ssh(pass ? "the passphrase is incorrect" : "the key is encrypted"));
  return fail(AppError::ssh("the key is damaged or of an unsupported type"));
}

Co<Status> authenticate(Engine& e, Hop& hop) {
  Sequence seq{e, hop, hop.session, {}};
  if (hop.params.username) {
    seq.user = *hop.params.username;
  } else {
    PromptEvent question{"Username for " + hop.label + ":", true, std::nullopt};
    auto reply = co_await e.ask(std::move(question));
    if (!reply.value || trim_ws(reply.value->view()).empty()) co_return fail(cancelled());
    seq.user = std::string(trim_ws(reply.value->view()));
  }
  e.emit_status("Authenticating as " + seq.user + "\u2026");

  std::function<int()> none = [&] { return ssh_userauth_none(seq.s, seq.user.c_str()); };
  int rc = co_await seq.drive(none);
  if (rc == SSH_AUTH_SUCCESS) co_return Status{};
  if (rc == SSH_AUTH_ERROR) co_return fail(AppError::ssh(hop.error()));

  BC_CO_TRY(bool done, co_await seq.stored());
  if (done) co_return Status{};
  co_return co_await seq.interactive();
}

}  // namespace bc::ssh
