/*
 * Hands the command line to the shell and returns its result as the exit status.
 */
#include "shell/run.hpp"

int main(int argc, char** argv) { return bc::shell::run(argc, argv); }
