/*
 * Sends log records to a size-limited file and to standard output in one shared format. init
 * prepares the directory and the levels, and registers the two sinks only after the file has
 * opened. FileSink keeps a running byte count; when a record would push it past the limit, rotate
 * moves the current file to a timestamped archive and open_current begins the next one. rotate
 * leaves no file open, so open_current has to follow it.
 */
#include "lib/logging.hpp"

#include <fcntl.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <vector>

#include "lib/config.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace bc::logging {
namespace {

// The level in capitals as the log lines show it ("ERROR", "WARN", "INFO", ...).
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace: name = "TRACE"; break;
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO"; break;
      case spdlog::level::warn: name = "WARN"; break;
      case spdlog::level::err: name = "ERROR"; break;
      case spdlog::level::critical: name = "ERROR"; break;
      default: name = "OFF"; break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// The message with its control characters made visible: one record is always one line.
class MessageFlag final : public spdlog::custom_flag_formatter {
public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    // The payload is a view with no promised terminating zero, so its length is passed along.
    const std::string shown = text::visible({msg.payload.data(), msg.payload.size()}, text::Layout::Line);
    dest.append(shown.data(), shown.data() + shown.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<MessageFlag>(); }
};

std::string archive_suffix() {
  const auto now = std::chrono::system_clock::now();
  const auto t = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  // Zero padding keeps every field at a fixed width: 7 milliseconds become "007", which sorts
  // before "042".
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d_%02d-%02d-%02d-%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

}  // namespace

void apply_format(spdlog::sinks::sink& sink) {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  // Both flags are registered before set_pattern, because that call compiles the pattern and looks
  // up custom flags as it does so.
  f->add_flag<LevelFlag>('*').add_flag<MessageFlag>('~').set_pattern(kPattern);
  sink.set_formatter(std::move(f));
}

FileSink::FileSink(std::filesystem::path dir, std::string stem, std::size_t max_size, std::size_t max_archives)
    : dir_(std::move(dir)),
      stem_(std::move(stem)),
      max_size_(max_size),
      max_archives_(std::max<std::size_t>(max_archives, 1)) {
  path_ = dir_ / (stem_ + ".log");
  std::error_code ec;
  const auto existing = std::filesystem::file_size(path_, ec);
  // Every run begins a fresh file: a file left with data by an earlier run is archived first.
  if (!ec && existing > 0) rotate();
  open_current();
}

FileSink::~FileSink() {
  if (file_) std::fclose(file_);
}

void FileSink::open_current() {
  // Created private; a file an earlier run left with wider permissions is narrowed.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // errno is saved before close can overwrite it. The descriptor is closed by hand only on
  // failure; once fdopen succeeds, file_ owns it.
  if (fd < 0 || ::fchmod(fd, 0600) != 0 || !(file_ = ::fdopen(fd, "ab"))) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    throw spdlog::spdlog_ex("could not open log file " + path_.string(), err);
  }
  std::error_code ec;
  // The file is opened for appending, so counting starts from the bytes already in it.
  size_ = static_cast<std::size_t>(std::filesystem::file_size(path_, ec));
  if (ec) size_ = 0;
}

void FileSink::rotate() {
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  // Archived names sort by time because the suffix is a fixed-width local date and time.
  const std::string prefix = stem_ + "_";
  std::vector<std::filesystem::path> archives;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir_, ec)) {
    const auto name = e.path().filename().string();
    // Something must stand between the prefix and ".log". The current file has no underscore after
    // the stem, so it is not taken for an archive.
    if (name.size() > prefix.size() + 4 && name.starts_with(prefix) && name.ends_with(".log"))
      archives.push_back(e.path());
  }
  std::ranges::sort(archives);
  // Makes room for the archive about to be added: with a limit of 5 and 5 archives found, the
  // oldest goes and the rename brings the count back to 5. The constructor raises a limit of 0 to
  // 1, without which this loop would run on into an empty list. A file that cannot be removed
  // still leaves the list, so the loop ends.
  while (archives.size() + 1 > max_archives_) {
    std::filesystem::remove(archives.front(), ec);
    archives.erase(archives.begin());
  }
  auto target = dir_ / (prefix + archive_suffix() + ".log");
  // rename would silently replace an existing archive of the same name, so a counter is added
  // until the name is free.
  for (int n = 1; std::filesystem::exists(target, ec); ++n)
    target = dir_ / (prefix + archive_suffix() + "-" + std::to_string(n) + ".log");
  std::filesystem::rename(path_, target, ec);
  size_ = 0;
}

void FileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  // An empty file is never rotated, so a record larger than the limit is still written, alone at
  // the start of a file. With a limit of 100, 80 bytes plus 20 stay in the file, while 90 plus 20
  // rotate first.
  if (size_ > 0 && size_ + line.size() > max_size_) {
    rotate();
    open_current();
  }
  // If reopening threw after a rotation, file_ stays null and size_ stays 0, so later records are
  // dropped here without another attempt to open.
  if (!file_) return;
  std::fwrite(line.data(), 1, line.size(), file_);
  size_ += line.size();
}

void FileSink::flush_() {
  if (file_) std::fflush(file_);
}

Status make_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // An existing directory is not an error, and its mode is replaced too. Parent directories
  // created on the way keep their default mode.
  if (!ec)
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  if (ec) return fail(AppError::io(ec.message()));
  return {};
}

Status init(const std::filesystem::path& log_dir) {
  BC_TRY_VOID(make_private_dir(log_dir));
  log_set_level("", spdlog::level::info);
  // Set after the general level so that these targets are quieter than the rest.
  for (auto target : kWarnTargets) log_set_level(target, spdlog::level::warn);
  spdlog::sink_ptr file;
  try {
    // The constructor archives the earlier log and opens the new one, and reports failure by
    // throwing; the catch turns that into a Status.
    file = std::make_shared<FileSink>(log_dir, std::string(config::kLogFileStem));
  } catch (const spdlog::spdlog_ex& e) {
    return fail(AppError::io(e.what()));
  }
  apply_format(*file);
  auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  apply_format(*out);
  log_add_sink(file);
  log_add_sink(out);
  return {};
}

}  // namespace bc::logging
