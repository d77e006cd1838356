#pragma once
// The update server of the tests: a local HTTPS server on 127.0.0.1 (tests/support/
// update_server.py) with a certificate of a CA made for this fixture, and a minisign key pair
// made by the `minisign` tool, which signs the packages it publishes. Started by the fixture and
// stopped by its pid.
//
//   UpdateServer server;
//   server.publish("stable", "1.2.0", package_bytes);             // manifest + signed package
//   config.endpoint = server.endpoint(); config.ca_file = server.ca_file();
//   config.public_key = server.public_key_base64();
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

extern char** environ;

namespace bc::test {

class UpdateServer {
public:
  explicit UpdateServer(int throttle_ms = 30) {
    namespace fs = std::filesystem;
    fs::create_directories(root() / "files");
    const std::string d = dir_.path().string();
    // The CA and the server's certificate for 127.0.0.1.
    sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=Update Test CA' "
       "-keyout " +
       d + "/ca.key -out " + d + "/ca.pem");
    sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=127.0.0.1' -keyout " + d +
       "/server.key -out " + d + "/server.csr");
    write(dir_.path() / "server.ext",
          "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    sh("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
       "/ca.key -CAcreateserial -days 2 " + "-extfile " + d + "/server.ext -out " + d + "/server.pem");
    // The signing key (no password) and a second one for packages signed by someone else.
    sh("minisign -G -W -p " + d + "/key.pub -s " + d + "/key.sec");
    sh("minisign -G -W -p " + d + "/other.pub -s " + d + "/other.sec");

    int out[2];
    if (::pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const std::string script = std::string(BC_SOURCE_DIR) + "/tests/support/update_server.py";
    const std::string throttle = std::to_string(throttle_ms);
    std::vector<std::string> args = {"python3",         script,          root().string(), d + "/server.pem",
                                     d + "/server.key", "--throttle-ms", throttle};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) {
      stop();
      std::fprintf(stderr, "the update server did not start\n");
      std::abort();
    }
  }
  ~UpdateServer() { stop(); }
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  int port() const { return port_; }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string endpoint() const { return base() + "/updates/{{target}}/{{arch}}/{{current_version}}"; }
  std::string ca_file() const { return (dir_.path() / "ca.pem").string(); }
  std::filesystem::path root() const { return dir_.path() / "www"; }
  // The public key as the updater is configured with it: Base64 of minisign's key text.
  std::string public_key_base64(const std::string& which = "key") const {
    const std::string text = read(dir_.path() / (which + ".pub"));
    std::string b64(sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    b64.resize(b64.size() - 1);
    return b64;
  }

  // Puts `package` under files/<name> and signs it with `signer` ("key" or "other"): the
  // signature text, as minisign wrote it.
  std::string put_package(const std::string& name, const std::string& package, const std::string& signer = "key") {
    const auto path = root() / "files" / name;
    write(path, package);
    const std::string sig = (dir_.path() / (name + ".minisig")).string();
    sh("minisign -S -s " + (dir_.path() / (signer + ".sec")).string() + " -m " + path.string() + " -x " + sig +
       " -t 'test release'");
    return read(sig);
  }

  // Publishes a release on `channel`: the package under files/<name>, downloaded through `route`
  // ("files", "chunked" or "slow"), and the manifest naming it.
  void publish(const std::string& channel, const std::string& version, const std::string& package,
               const std::string& route = "files", const std::string& signer = "key",
               nlohmann::ordered_json extra = nlohmann::ordered_json::object()) {
    const std::string name = "brindlecrest-" + version + ".AppImage";
    const std::string sig = put_package(name, package, signer);
    nlohmann::ordered_json m = {{"version", version},
                                {"notes", "Release " + version + "\nwith fixes"},
                                {"pub_date", "2026-12-01T10:00:00.5Z"},
                                {"url", base() + "/" + route + "/" + name},
                                {"signature", base64(sig)}};
    for (auto& [k, v] : extra.items()) m[k] = v;
    set_manifest(channel, m.dump());
  }
  void set_manifest(const std::string& channel, const std::string& text) {
    write(root() / ("manifest-" + channel + ".json"), text);
  }
  void clear_manifest(const std::string& channel) {
    std::filesystem::remove(root() / ("manifest-" + channel + ".json"));
  }

  // The request paths the server has seen, in order.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::istringstream in(read(root() / "requests.log"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  static std::string base64(const std::string& s) {
    std::string b64(sodium_base64_ENCODED_LEN(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    b64.resize(b64.size() - 1);
    return b64;
  }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void write(const std::filesystem::path& p, const std::string& data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
  }

private:
  static void sh(const std::string& cmd) {
    const std::string quiet = cmd + " </dev/null >/dev/null 2>&1";
    if (std::system(quiet.c_str()) != 0) {
      std::fprintf(stderr, "failed: %s\n", cmd.c_str());
      std::abort();
    }
  }

  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace bc::test
