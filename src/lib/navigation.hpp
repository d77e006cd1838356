#pragma once
// Where the window's page may go. It stays on its own embedded origin; a link leaves the program
// only when the user followed it, and then only to the desktop's web browser or mail program.
#include <string_view>

namespace bc::navigation {

enum class Verdict {
  Load,         // the page's own origin, in the window
  Refuse,       // nothing happens
  OpenOutside,  // handed to the desktop's default handler
};

struct Request {
  std::string_view uri;
  bool new_window = false;    // asks for a new window (a "_blank" link, window.open)
  bool link_click = false;    // follows a link, as opposed to a script, form or reload
  bool user_gesture = false;  // started by the user's click or key press, not by a script alone
};

// http, https and mailto: the only schemes handed to the desktop.
bool is_outside_link(std::string_view uri);

Verdict decide(const Request& request);

}  // namespace bc::navigation
