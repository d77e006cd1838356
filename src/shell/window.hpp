#pragma once
// The one window "main": a GTK window holding the web view that shows the embedded UI from the
// "bc-app" scheme, with the command bridge attached.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

#include "shell/bridge.hpp"
#include "util/error.hpp"

namespace bc::shell {

struct WindowOptions {
  // Test builds only: the web view may be driven by WebDriver (started with --automation).
  bool automation = false;
};

struct MainWindow {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::shared_ptr<Bridge> bridge;
};

// Creates and shows the window and starts loading "index.html". Call on the main thread after
// gtk_init.
MainWindow create_main_window(const WindowOptions& options);

#ifdef BC_TEST_BUILD
// Test builds only: under automation this stands in for the desktop opener, so end-to-end tests
// see what would have been opened and nothing starts a browser. Any thread.
Status record_opened(const std::string& target);
std::vector<std::string> opened_targets();
#endif

}  // namespace bc::shell
