#include "ssh/engine/events.hpp"

namespace bc::ssh {

namespace {
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
}  // namespace

json to_json(const SessionEvent& e) {
  return std::visit(
      Overload{
          [](const StatusEvent& s) {
            return json{{"type", "status"}, {"message", s.message}};
          },
          [](const BannerEvent& b) {
            return json{{"type", "banner"}, {"message", b.message}};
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
          [](const PromptEvent& p) {
            return json{{"type", "prompt"}, {"message", p.message}, {"echo", p.echo}, {"saveLabel", opt(p.save_label)}};
          },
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
            return json{{"type", "closed"},
                        {"error", opt(c.error)},
                        {"exitStatus", c.exit_status ? json(*c.exit_status) : json(nullptr)}};
          },
      },
      e);
}

}  // namespace bc::ssh
