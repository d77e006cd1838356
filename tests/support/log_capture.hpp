/*
 * Registers its own spdlog sink on construction and removes it on destruction, so a test can read
 * back what was logged in between.
 */
#pragma once
// Captures log lines as "target|level|message" while alive.
#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "util/log.hpp"

namespace bc::test {

class LogCapture {
public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("%n|%l|%v");
    log_add_sink(sink_);
  }
  ~LogCapture() { log_remove_sink(sink_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    sink_->flush();
    std::vector<std::string> out;
    std::istringstream in(out_.str());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Lines of one target only.
  std::vector<std::string> lines(const std::string& target) const {
    std::vector<std::string> out;
    // The bar is part of the prefix, so target "net" takes "net|info|x" but not "network|info|x".
    for (auto& l : lines())
      if (l.rfind(target + "|", 0) == 0) out.push_back(l);
    return out;
  }

private:
  // Declared before the sink, which writes into it by reference and so has to be destroyed first.
  std::ostringstream out_;
  spdlog::sink_ptr sink_;
};

}  // namespace bc::test
