#pragma once
// Opening a folder, file or web address with the desktop's default handler. The window shell
// installs its own opener (GIO); headless programs use xdg-open.
#include <functional>
#include <string>

#include "util/error.hpp"

namespace bc::opener {

// `target` is an absolute path or a URI. Failures carry the opener's own message.
using OpenFn = std::function<Status(const std::string& target)>;

Status open(const std::string& target);
void set(OpenFn fn);

}  // namespace bc::opener
