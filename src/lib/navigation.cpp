#include "lib/navigation.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "lib/assets.hpp"

namespace bc::navigation {
namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && std::ranges::equal(text.substr(0, prefix.size()), prefix, [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

bool is_own_page(std::string_view uri) {
  return uri == assets::kOrigin || (uri.starts_with(assets::kOrigin) && uri.substr(assets::kOrigin.size(), 1) == "/");
}

}  // namespace

bool is_outside_link(std::string_view uri) {
  for (std::string_view scheme : {"http://", "https://", "mailto:"})
    if (uri.size() > scheme.size() && starts_with_nocase(uri, scheme)) return true;
  return false;
}

Verdict decide(const Request& r) {
  if (!r.new_window && is_own_page(r.uri)) return Verdict::Load;
  // A script may not send the user anywhere on its own: a page that runs injected code must not
  // be able to start the desktop's programs.
  const bool followed_by_user = r.user_gesture && (r.new_window || r.link_click);
  return followed_by_user && is_outside_link(r.uri) ? Verdict::OpenOutside : Verdict::Refuse;
}

}  // namespace bc::navigation
