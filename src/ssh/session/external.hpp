#pragma once
// Handing a saved connection to the system's ssh client: the argument list built from the saved
// records (jump hosts as one -J option, the target's saved forwards, port, user, host), the
// copyable command line, and starting a terminal emulator that runs it. Every value is checked
// against a narrow character set before it becomes an argument; nothing ever goes through a shell.
#include <string>
#include <string_view>
#include <vector>

#include "db/connection_types.hpp"
#include "db/pool.hpp"
#include "util/error.hpp"

namespace bc::ssh::external {

// The value, or Validation `The {label} "{value}" can't be passed to the system ssh client`: empty,
// a leading "-", or a character outside ASCII letters, digits, ". - _" and `extra`.
Result<std::string> check_arg(std::string_view value, std::string_view label, std::string_view extra);
// "" and "*" pass; anything else is check_arg with ": %".
Result<std::string> check_forward_host(std::string_view value, std::string_view label);
// "[host]" when the host contains ":", else unchanged ("" stays "").
std::string bracket_host(std::string_view host);
// "8080" or "[::1]:8080" / "*:8080"; and "db:5432".
std::string format_bind(const db::connections::PortForward& f);
std::string format_destination(const db::connections::PortForward& f);

// The arguments that follow "ssh".
Result<std::vector<std::string>> build_args(const db::Pool& pool, std::string_view connection_id);

// "ssh" and the arguments, joined by spaces; an argument holding a character the shell would read
// ("$", "\", "*", "[", ...) is single-quoted, so the copied text runs exactly these arguments.
std::string command_line(const std::vector<std::string>& args);

// The terminal emulators to try, in order: $TERMINAL with "-e" (when set), then the fixed list.
struct Terminal {
  std::string program;
  std::vector<std::string> before;  // its arguments that put a command line after it
};
std::vector<Terminal> terminal_candidates();

// Starts the first candidate that exists with `ssh` and the arguments, directly (no shell) and
// without waiting for it (it is reparented so that it never lingers as a zombie). Fails with Ssh
// "Could not open a terminal: {}". Blocking (process start); run on the blocking pool.
Status open_terminal(const std::vector<Terminal>& candidates, const std::vector<std::string>& ssh_args);

}  // namespace bc::ssh::external
