#pragma once
// The one window "main": a GTK window holding the web view that shows the embedded UI from the
// "bc-app" scheme, with the command bridge attached.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "shell/bridge.hpp"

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

}  // namespace bc::shell
