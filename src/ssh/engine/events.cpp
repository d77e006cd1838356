/*
 * Turns a session event into its JSON form: `std::visit` picks the lambda for the event held, and
 * ordered_json keeps members in the order written, so "type" stays first. Message texts pass
 * through `lines` or `line` on the way out, and `opt` and `opt_line` turn absent values into null.
 */
#include "ssh/engine/events.hpp"

#include "util/text.hpp"

namespace bc::ssh {

namespace {
// Joins the lambdas' call operators into one overload set. There is no catch-all, so a new
// SessionEvent alternative without a lambda stops the build.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

std::string lines(std::string_view s) { return text::visible(s, text::Layout::Lines); }
std::string line(std::string_view s) { return text::visible(s, text::Layout::Line); }
// A present but empty string stays a string, so an unnamed keyboard-interactive exchange still
// differs from the program's own question, which gives null.
json opt_line(const std::optional<std::string>& v) { return v ? json(line(*v)) : json(nullptr); }

json prompt_json(const PromptEvent& p) {
  return json{{"type", "prompt"},
              {"message", lines(p.message)},
              {"echo", p.echo},
              {"saveLabel", opt_line(p.save_label)},
              {"server", opt_line(p.server)}};
}
}  // namespace

json to_json(const SessionEvent& e) {
  return std::visit(Overload{
                        [](const StatusEvent& s) {
                          return json{{"type", "status"}, {"message", line(s.message)}};
                        },
                        [](const BannerEvent& b) {
                          return json{{"type", "banner"}, {"message", lines(b.message)}};
                        },
                        [](const HostKeyEvent& h) {
                          return json{{"type", "hostKey"},
                                      {"host", h.host},
                                      {"port", h.port},
                                      {"keyType", h.key_type},
                                      {"fingerprint", h.fingerprint},
                                      {"knownFingerprints", h.known_fingerprints},
                                      {"certificateMissing", h.certificate_missing}};
                        },
                        [](const PromptEvent& p) { return prompt_json(p); },
                        [](const ConnectedEvent&) {
                          return json{{"type", "connected"}};
                        },
                        [](const ForwardsEvent& f) {
                          return json{{"type", "forwards"}, {"forwards", f.forwards}};
                        },
                        [](const OsDetectedEvent& o) {
                          return json{{"type", "osDetected"}, {"osId", opt(o.os_id)}};
                        },
                        [](const ClosedEvent& c) {
                          // The test is on the optional, not on its number: exit status 0 is
                          // written as 0, and null means that no status is known.
                          return json{{"type", "closed"},
                                      {"error", opt_line(c.error)},
                                      {"exitStatus", c.exit_status ? json(*c.exit_status) : json(nullptr)}};
                        },
                    },
                    e);
}

}  // namespace bc::ssh
