#pragma once
// Files dragged from the desktop onto the window, reported to the page as
// window.__bcDragDrop({type, paths, position}): type "enter", "over", "drop" (with the absolute
// paths) or "leave"; position {x, y} in device pixels from the view's top left corner. Drags that
// start inside the page stay WebKit's own.
#include <webkit2/webkit2.h>

#include <memory>

namespace bc::shell {

class Bridge;

void report_file_drops(WebKitWebView* view, std::weak_ptr<Bridge> bridge);

}  // namespace bc::shell
