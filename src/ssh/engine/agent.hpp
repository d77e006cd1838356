#pragma once
// A small client of the SSH agent protocol (draft-miller-ssh-agent): listing the agent's
// identities, plain keys and certificates alike. Signing is left to libssh's own agent support
// (ssh_userauth_agent), which talks to the same socket.
#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "sshkey/wire.hpp"
#include "util/error.hpp"

namespace bc::ssh::agent {

struct Identity {
  wire::Bytes blob;
  std::string comment;
};

// Reads the agent's answer to a request for its identities: one message without its length
// prefix. The error text is the reason alone, as for list_identities.
Result<std::vector<Identity>> parse_identities_answer(std::span<const std::uint8_t> msg);

// Connects to the agent's Unix socket and asks for its identities, in the agent's order. The
// error text is the reason alone (for "Could not use the SSH agent: {}"). Blocking, bounded by
// `timeout` per read and write.
Result<std::vector<Identity>> list_identities(const std::string& socket_path,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace bc::ssh::agent
