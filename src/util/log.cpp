/*
 * Keeps one process-wide registry of sinks, loggers and configured levels, and takes its mutex in
 * each function that uses it. A logger copies the sink list and gets its level when first
 * requested, so later changes to sinks or levels are also applied to the loggers already made.
 */
#include "util/log.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "util/text.hpp"

namespace bc {
namespace {
struct Registry {
  std::mutex mu;
  std::vector<spdlog::sink_ptr> sinks;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::map<std::string, spdlog::level::level_enum, std::less<>> levels;
  spdlog::level::level_enum default_level = spdlog::level::info;

  spdlog::level::level_enum level_for(std::string_view target) {
    // The most specific configured prefix wins ("a::b" covers "a::b::c").
    spdlog::level::level_enum best = default_level;
    std::size_t best_len = 0;
    for (const auto& [t, lvl] : levels) {
      // With levels set for a and a::b, target a::b::c matches both and takes the longer one,
      // a::b. Target a::bc matches only a, since :: must follow the prefix.
      const bool covers = target == t || (target.size() > t.size() && target.substr(0, t.size()) == t &&
                                          target.substr(t.size(), 2) == "::");
      if (covers && t.size() >= best_len) {
        best = lvl;
        best_len = t.size();
      }
    }
    return best;
  }
};
Registry& reg() {
  static Registry r;
  return r;
}
}  // namespace

std::string log_text(std::string_view outside) { return text::visible(outside, text::Layout::LogLine); }

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  auto& r = reg();
  std::lock_guard lock(r.mu);
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
  auto l = std::make_shared<spdlog::logger>(std::string(target), r.sinks.begin(), r.sinks.end());
  l->set_level(r.level_for(target));
  // Warnings and worse are flushed at once; lower levels may stay buffered in a sink until
  // log_flush.
  l->flush_on(spdlog::level::warn);
  r.loggers.emplace(std::string(target), l);
  return l;
}

void log_add_sink(spdlog::sink_ptr sink) {
  auto& r = reg();
  std::lock_guard lock(r.mu);
  r.sinks.push_back(sink);
  for (auto& [_, l] : r.loggers) l->sinks().push_back(sink);
}

void log_remove_sink(const spdlog::sink_ptr& sink) {
  auto& r = reg();
  std::lock_guard lock(r.mu);
  // Sinks are compared by pointer, so the caller must pass the same sink object it added.
  std::erase(r.sinks, sink);
  for (auto& [_, l] : r.loggers) std::erase(l->sinks(), sink);
}

void log_set_level(std::string_view target, spdlog::level::level_enum level) {
  auto& r = reg();
  std::lock_guard lock(r.mu);
  if (target.empty())
    r.default_level = level;
  else
    r.levels[std::string(target)] = level;
  // Every logger is worked out again, because the changed target may be a prefix of many names,
  // while a longer configured prefix still wins.
  for (auto& [name, l] : r.loggers) l->set_level(r.level_for(name));
}

void log_flush() {
  auto& r = reg();
  std::lock_guard lock(r.mu);
  for (auto& [_, l] : r.loggers) l->flush();
}

}  // namespace bc
