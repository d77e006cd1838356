/*
 * Takes file drags from other programs away from WebKit and reports them to the page through the
 * bridge as enter, over, leave and drop events. The four GTK signal handlers share one DropState
 * per view, whose `inside` flag tells the first motion from later ones. A drop takes two steps:
 * on_drop requests the data, and on_data receives it and reports the paths.
 */
#include "shell/dragdrop.hpp"

#include "shell/bridge.hpp"

namespace bc::shell {
namespace {

using commands::json;

// The bridge is held weakly so that the view does not keep it alive; once it is gone, reports are
// dropped.
struct DropState {
  std::weak_ptr<Bridge> bridge;
  bool inside = false;
};

GdkAtom uri_list() { return gdk_atom_intern_static_string("text/uri-list"); }

// A drag from another program that carries files.
bool is_file_drag(GdkDragContext* context) {
  // The source widget is known only for drags begun in this program, such as those from the page
  // itself.
  if (gtk_drag_get_source_widget(context)) return false;
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list()) return true;
  return false;
}

// GTK gives logical pixels; the page gets device pixels. At scale factor 2, (100, 40) becomes
// (200, 80).
json position(GtkWidget* view, gint x, gint y) {
  const int scale = gtk_widget_get_scale_factor(view);
  return {{"x", x * scale}, {"y", y * scale}};
}

void report(DropState* s, json event) {
  if (auto b = s->bridge.lock()) b->drag_drop(event);
}

gboolean on_motion(GtkWidget* view, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  if (!is_file_drag(context)) return FALSE;
  auto* s = static_cast<DropState*>(data);
  // Tells the source that a copy would be accepted here; this handler replaces the default one,
  // which would otherwise answer.
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  report(s, {{"type", s->inside ? "over" : "enter"}, {"position", position(view, x, y)}});
  s->inside = true;
  return TRUE;  // handled: WebKit does not see this drag
}

void on_leave(GtkWidget* view, GdkDragContext* context, guint, gpointer data) {
  auto* s = static_cast<DropState*>(data);
  if (!s->inside || !is_file_drag(context)) return;
  s->inside = false;
  // This signal has no return value to claim it with, so the emission is stopped to keep it from
  // WebKit.
  g_signal_stop_emission_by_name(view, "drag-leave");
  report(s, {{"type", "leave"}});
}

gboolean on_drop(GtkWidget* view, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (!is_file_drag(context)) return FALSE;
  // The data arrives later, in on_data, which also finishes the drag.
  gtk_drag_get_data(view, context, uri_list(), time);
  return TRUE;
}

void on_data(GtkWidget* view, GdkDragContext* context, gint x, gint y, GtkSelectionData* selection, guint, guint time,
             gpointer data) {
  if (!is_file_drag(context)) return;
  g_signal_stop_emission_by_name(view, "drag-data-received");
  auto* s = static_cast<DropState*>(data);
  s->inside = false;
  json paths = json::array();
  // Null when the selection holds no URI list; the drop is then reported with empty paths. URIs
  // that are not local files, such as web links, are skipped.
  if (gchar** uris = gtk_selection_data_get_uris(selection)) {
    for (gchar** u = uris; *u; ++u)
      if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.push_back(path);
        g_free(path);
      }
    g_strfreev(uris);
  }
  report(s, {{"type", "drop"}, {"paths", paths}, {"position", position(view, x, y)}});
  // Ends the drag for the source: successful if at least one path was found, and with FALSE so
  // that the source does not delete its files.
  gtk_drag_finish(context, !paths.empty(), FALSE, time);
}

}  // namespace

void report_file_drops(WebKitWebView* view, std::weak_ptr<Bridge> bridge) {
  auto* s = new DropState{std::move(bridge)};
  // The view owns the state and frees it when finalized, so the pointer passed to the handlers
  // below lasts as long as they can run.
  g_object_set_data_full(G_OBJECT(view), "bc-drop-state", s, [](gpointer p) { delete static_cast<DropState*>(p); });
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), s);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), s);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), s);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), s);
}

}  // namespace bc::shell
