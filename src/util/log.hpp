#pragma once
// Loggers by target ("brindlecrest_lib::db", "ui", ...). Every logger writes to the shared sinks;
// start-up installs the file and stdout sinks and per-target levels.
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>

namespace bc {

// Text from outside the program (a command's arguments, a server's or a peer's text, a file or
// host name, a library's message) as it goes into a log message: controls, separators and stray
// bytes made visible and backslashes doubled (text::visible with Layout::LogLine), so it can never
// end the line, and a forged "\n" in it reads differently from an escaped line break.
std::string log_text(std::string_view outside);

// The logger for a target, created on first use with the current sinks and the target's level.
std::shared_ptr<spdlog::logger> logger(std::string_view target);
// Adds a sink to every existing and future logger (start-up, tests capturing lines).
void log_add_sink(spdlog::sink_ptr sink);
void log_remove_sink(const spdlog::sink_ptr& sink);
// Sets the level of one target (existing and future logger) or, with an empty target, the default.
void log_set_level(std::string_view target, spdlog::level::level_enum level);
void log_flush();

}  // namespace bc
