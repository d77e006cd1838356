// Where the window's page may go: its own origin loads in place; a link leaves the program only
// when the user followed it, and only to a web or mail address.
#include <gtest/gtest.h>

#include "lib/navigation.hpp"

namespace bc::navigation {
namespace {

TEST(PageNavigation, OnlyWebAndMailLinksLeaveTheProgram) {
  struct Case {
    const char* uri;
    // Whether the address by itself may leave the program, before asking how the request came
    // about.
    bool outside;
  };
  const Case cases[] = {
      {"http://example.org/", true},
      {"https://example.org/a?b#c", true},
      {"HTTPS://EXAMPLE.ORG/", true},
      {"mailto:someone@example.org", true},
      {"https://", false},
      {"mailto:", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,<b>x</b>", false},
      {"ftp://example.org/", false},
      {"tel:+123456", false},
      {"ssh://example.org/", false},
      {"x-scheme-handler://run", false},
      {"about:blank", false},
      {" https://example.org/", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(is_outside_link(c.uri), c.outside);
    // A followed link arrives either as a click in place or as a new window. Both carry the user's
    // gesture, so the address alone decides between OpenOutside and Refuse.
    const Request click{.uri = c.uri, .link_click = true, .user_gesture = true};
    const Request new_window{.uri = c.uri, .new_window = true, .user_gesture = true};
    const Verdict followed = c.outside ? Verdict::OpenOutside : Verdict::Refuse;
    EXPECT_EQ(decide(click), followed);
    EXPECT_EQ(decide(new_window), followed);
  }
}

TEST(PageNavigation, ScriptsAloneNeverOpenAnything) {
  const char* https = "https://example.org/";
  struct Case {
    const char* what;
    Request request;
    Verdict verdict;
  };
  // Flags left out are false. An outside address needs the gesture together with link_click or
  // new_window; either half alone is refused. The page's own origin loads without a gesture, but
  // only in place, and it must match to the end of the host: "localhost.example.org" begins the
  // same way and is refused.
  const Case cases[] = {
      {"the user clicks a link", {.uri = https, .link_click = true, .user_gesture = true}, Verdict::OpenOutside},
      {"the user clicks a _blank link", {.uri = https, .new_window = true, .user_gesture = true}, Verdict::OpenOutside},
      {"a script clicks a link", {.uri = https, .link_click = true}, Verdict::Refuse},
      {"a script opens a window", {.uri = https, .new_window = true}, Verdict::Refuse},
      {"a script sets location", {.uri = https}, Verdict::Refuse},
      {"a click handler sets location", {.uri = https, .user_gesture = true}, Verdict::Refuse},
      {"a script sends mail", {.uri = "mailto:a@example.org", .link_click = true}, Verdict::Refuse},
      {"the page loads itself", {.uri = "bc-app://localhost/index.html"}, Verdict::Load},
      {"the page's origin alone", {.uri = "bc-app://localhost"}, Verdict::Load},
      {"a look-alike origin", {.uri = "bc-app://localhost.example.org/"}, Verdict::Refuse},
      {"the page in a new window",
       {.uri = "bc-app://localhost/index.html", .new_window = true, .user_gesture = true},
       Verdict::Refuse},
  };
  for (const auto& c : cases) EXPECT_EQ(decide(c.request), c.verdict) << c.what;
}

}  // namespace
}  // namespace bc::navigation
