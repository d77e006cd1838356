#pragma once
// The program's log: the file "brindlecrest.log" in the log directory (archived at each start when
// not empty and whenever it would pass 5 MiB, at most five archives kept) and standard output,
// both with lines "[date][time][LEVEL][target] message" in local time.
#include <spdlog/sinks/base_sink.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace bc::logging {

inline constexpr std::size_t kMaxFileSize = 5'242'880;
inline constexpr std::size_t kMaxArchives = 5;

// Library log targets kept at Warn (each covers its sub-targets): the peer transport and its mDNS
// lookup, LAN discovery, QUIC (core, protocol, UDP), the network-change watcher, DNS, port mapping,
// the SSH client library, the SQL layer, the window layer and the web-view layer. Code that bridges
// a library's own log into ours uses these names.
inline constexpr std::array<std::string_view, 13> kWarnTargets = {
    "net::transport", "net::transport::mdns", "net::discovery", "quic::core", "quic::proto", "quic::udp", "net::watch",
    "net::dns",       "net::portmap",         "libssh",         "sqlite",     "gtk",         "webkit"};

// The line form shared by both outputs: %* is the capitalised level, %~ the message with every
// control character made visible (text::visible), so no message (a host name, a server's text)
// can start a line of its own or steer the terminal that shows the log.
inline constexpr const char* kPattern = "[%Y-%m-%d][%H:%M:%S][%*][%n] %~";
// Installs the pattern (with its level and message flags) on a sink.
void apply_format(spdlog::sinks::sink& sink);

// Creates the log directory when missing and makes it private (0700): the log names hosts and
// users. Fails with the I/O error.
Status make_private_dir(const std::filesystem::path& dir);

// The file output with our archive naming: "brindlecrest_YYYY-MM-DD_HH-MM-SS-mmm.log" (local
// time, milliseconds so two rotations in one second never collide). The file is readable by its
// owner only (0600), also when an earlier run left it with wider permissions.
class FileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
  FileSink(std::filesystem::path dir, std::string stem, std::size_t max_size = kMaxFileSize,
           std::size_t max_archives = kMaxArchives);
  ~FileSink() override;
  const std::filesystem::path& path() const { return path_; }

protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

private:
  void open_current();
  void rotate();
  std::filesystem::path dir_;
  std::string stem_;
  std::filesystem::path path_;
  std::size_t max_size_;
  std::size_t max_archives_;
  std::FILE* file_ = nullptr;
  std::size_t size_ = 0;
};

// Sets up the program's log: default level Info, the 13 library targets at Warn, the file output
// in `log_dir` (created when missing, private), then standard output. Fails when the directory
// or the file cannot be made.
Status init(const std::filesystem::path& log_dir);

}  // namespace bc::logging
