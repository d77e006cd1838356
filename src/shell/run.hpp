#pragma once

namespace bc::shell {

// Builds and runs the desktop program; returns the process exit status after the exit sequence.
// Arguments: --automation (test builds: allow WebDriver to drive the window).
int run(int argc, char** argv);

}  // namespace bc::shell
