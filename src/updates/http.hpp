#pragma once
// The update server's HTTPS client on libcurl: https only (redirects too), the system trust
// store unless a CA file is given, no content decoding, and every reply bounded before it is
// read. Blocking: run it on the blocking pool.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "util/error.hpp"

namespace bc::updates::http {

struct Options {
  std::chrono::milliseconds timeout{30'000};  // a document: the whole exchange; a download: a stall
  std::string ca_file;                        // empty: the system trust store
  std::string user_agent;
};

struct Document {
  long status = 0;
  std::string body;
};

// GETs a small document: at most `max_bytes` of body (a larger or longer reply is an error).
// Errors are `Net` with curl's text or "the update server answered {status}" for 4xx and 5xx.
Result<Document> get(const std::string& url, std::size_t max_bytes, const Options& options);

// What a download reports for every piece it receives: the piece's length and the size the
// server announced (Content-Length), if any.
using OnChunk = std::function<void(std::uint64_t length, std::optional<std::uint64_t> total)>;
// Where a download's bytes go; an error ends the download with that error.
using Sink = std::function<Status(std::span<const std::uint8_t>)>;

// GETs a package into `sink`, at most `max_bytes` (announced or received). The only status it
// accepts is 200. Returns the number of bytes received.
Result<std::uint64_t> download(const std::string& url, std::uint64_t max_bytes, const Options& options,
                               const Sink& sink, const OnChunk& on_chunk);

}  // namespace bc::updates::http
