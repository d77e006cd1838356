#pragma once
// Real OpenSSH servers for tests: `sshd -D -f <own config>` on 127.0.0.1 with a free port, its
// own host keys (optionally with a CA-signed host certificate), an authorized-keys file, password
// and keyboard-interactive authentication through PAM for a fixture user, and `ssh-agent -D`.
// Every process is started by the fixture and stopped by its pid.
//
// Password and keyboard-interactive logins need a real account with a known password, so when
// the tests run as root the fixture creates the account "bcsshtest" (once, under a lock file)
// and sets its password; otherwise servers run as the current user with public keys only and
// `Sshd::can_password()` is false.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/free_port.hpp"
#include "support/temp_dir.hpp"

namespace bc::test {

struct RunResult {
  int status = -1;  // exit status, or -1 when the program could not run or was killed
  std::string out;  // standard output
};
// Runs a program by name (no shell) with extra environment variables and standard input text.
RunResult run_program(const std::vector<std::string>& argv, const std::string& stdin_text = "",
                      const std::map<std::string, std::string>& env = {});

struct KeyPair {
  std::string private_path;
  std::string public_path;
  std::string private_text() const;
  std::string public_line() const;  // "type base64 comment"
  std::string fingerprint() const;  // ssh-keygen -lf -E sha256 → "SHA256:..."
};
// ssh-keygen -t type (with an optional passphrase) into dir/name and dir/name.pub.
KeyPair make_key(const std::string& dir, const std::string& name, const std::string& type = "ed25519",
                 const std::string& passphrase = "", const std::string& format = "");

struct HostCertOptions {
  std::string principals = "localhost";  // -n
  std::string validity = "-5m:+1h";      // -V
  bool host = true;                      // -h (false signs a user certificate)
  std::vector<std::string> options;      // -O
  const KeyPair* ca = nullptr;           // the signing authority; the server's own CA when null
};

struct SshdConfig {
  bool password = false;
  bool keyboard_interactive = false;
  std::string authentication_methods;  // AuthenticationMethods, when set
  std::string permit_open;             // PermitOpen, when set
  std::string banner;                  // pre-login banner text, when set
  std::string host_key_type = "ed25519";
  std::optional<HostCertOptions> host_cert;
  std::vector<std::string> extra;                             // further configuration lines
  bool sftp = true;                                           // offer the sftp subsystem
  std::string sftp_command = "/usr/lib/openssh/sftp-server";  // the subsystem's command line
};

class Sshd {
public:
  static constexpr const char* kUser = "bcsshtest";
  static constexpr const char* kPassword = "bc-Test-pw1";

  // Starts a server; null when sshd could not be started (see `last_error()`).
  static std::unique_ptr<Sshd> start(SshdConfig config = {});
  static const std::string& last_error();
  // True when password and keyboard-interactive logins work (the tests run as root).
  static bool can_password();

  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& user() const { return user_; }
  std::string dir() const { return dir_.path().string(); }
  std::string file(const std::string& name) const { return dir_.file(name); }
  const KeyPair& host_key() const { return host_key_; }
  const KeyPair& ca() const { return ca_; }
  std::string host_fingerprint() const { return host_key_.fingerprint(); }
  std::string log() const;

  void authorize(const KeyPair& key);
  // Replaces the host key with a new one (same type unless given) and restarts on the same port.
  bool rotate_host_key(const std::string& type = "");
  // Gives the server a further host key of another type beside its own and restarts it on the
  // same port.
  bool add_host_key(const std::string& type);
  // Stops and continues the server and every process it started (connection children included).
  void pause();
  void resume();
  // The processes the server started whose name (/proc/PID/comm) is `name`, e.g. "sftp-server".
  std::vector<pid_t> children_named(const std::string& name) const;

private:
  Sshd() = default;
  bool launch();
  bool relaunch();  // on the same port, once the old listener let it go
  void stop();
  bool write_config();

  SshdConfig config_;
  TempDir dir_;
  std::string user_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  KeyPair host_key_;
  std::vector<KeyPair> extra_host_keys_;
  KeyPair ca_;
  int generation_ = 0;
};

class SshAgent {
public:
  static std::unique_ptr<SshAgent> start();
  ~SshAgent();
  const std::string& socket() const { return socket_; }
  bool add(const KeyPair& key);

private:
  SshAgent() = default;
  TempDir dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

}  // namespace bc::test
