/*
 * Answers the page's requests for the home folder and the file dialogs, and shows its alert and
 * confirm boxes natively. The home folder is answered before run_shell_operation returns. A file
 * dialog is only shown there: its reply travels in a heap-allocated Pending to on_response, which
 * runs when the user is done, sends the answer and frees everything. Script boxes work the other
 * way, holding the page's call in a nested main loop until a button is pressed.
 */
#include "shell/dialogs.hpp"

#include <deque>
#include <memory>
#include <string>

namespace bc::shell {
namespace {

using commands::json;

// State of one open file dialog. It owns one reference to `chooser` and belongs to the "response"
// handler once that is connected.
struct Pending {
  GtkFileChooserNative* chooser;
  bool save;
  bool multiple;
  std::function<void(Result<json>)> reply;
};

// A missing key and a value that is not a string both give the fallback, so a malformed argument
// never throws here.
std::string text_arg(const json& args, const char* key, const char* fallback) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

// Only a JSON true counts: 1 or "true" reads as false.
bool bool_arg(const json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// `filter` {name, extension}: the files whose names end in ".{extension}" (any case), offered
// first, and every file as the second choice. An extension of anything but letters, digits, "_"
// and "-" is ignored: it becomes a glob pattern.
void add_filter(GtkFileChooser* chooser, const json& args) {
  auto it = args.find("filter");
  if (it == args.end() || !it->is_object()) return;
  const std::string name = text_arg(*it, "name", "");
  const std::string ext = text_arg(*it, "extension", "");
  if (ext.empty() || ext.size() > 32) return;
  for (char c : ext)
    if (!g_ascii_isalnum(c) && c != '_' && c != '-') return;
  // GTK 3 glob patterns are case-sensitive, so each letter becomes a two-case set: "mp3" gives
  // "*.[mM][pP]3".
  std::string pattern = "*.";
  for (char c : ext) {
    if (g_ascii_isalpha(c)) {
      pattern += '[';
      pattern += g_ascii_tolower(c);
      pattern += g_ascii_toupper(c);
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  GtkFileFilter* only = gtk_file_filter_new();
  gtk_file_filter_set_name(only, (name.empty() ? ext : name).c_str());
  gtk_file_filter_add_pattern(only, pattern.c_str());
  // The chooser takes over the new filter's floating reference, so nothing is released here.
  gtk_file_chooser_add_filter(chooser, only);
  GtkFileFilter* all = gtk_file_filter_new();
  gtk_file_filter_set_name(all, "All files");
  gtk_file_filter_add_pattern(all, "*");
  gtk_file_chooser_add_filter(chooser, all);
}

// Runs once per dialog, since it deletes the Pending it is given. Any response but accept leaves
// the answer null, which the page reads as cancelled.
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  json answer = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    json paths = json::array();
    for (GSList* f = files; f; f = f->next) {
      paths.push_back(static_cast<const char*>(f->data));
      // The JSON array has copied the string by now; the list and its strings belong to the caller
      // and are freed separately.
      g_free(f->data);
    }
    g_slist_free(files);
    // Saving answers with a bare string, opening with a list even for a single file.
    if (!paths.empty()) answer = p->save ? paths[0] : paths;
  }
  // Drops the reference gtk_file_chooser_native_new gave out; no window holds a native chooser for
  // us.
  g_object_unref(p->chooser);
  p->reply(std::move(answer));
}

#ifdef BC_TEST_BUILD
std::deque<json> test_answers;
#endif

// Returning FALSE leaves the dialog to WebKit, TRUE marks it as handled. gtk_dialog_run keeps the
// main loop turning, so other main-thread callbacks can run before this returns.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
  const auto type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;  // WebKit's own
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  // The page's message goes through "%s" so that a percent sign in it is not taken as a format
  // directive.
  GtkWidget* box =
      gtk_message_dialog_new(GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr,
                             static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                             type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
                             type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL, "%s",
                             webkit_script_dialog_get_message(dialog));
  gtk_window_set_title(GTK_WINDOW(box), "Brindlecrest");
  const gint response = gtk_dialog_run(GTK_DIALOG(box));
  // Closing the box or pressing Escape gives a response other than OK and so counts as a refusal.
  if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM)
    webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
  gtk_widget_destroy(box);
  return TRUE;
}

}  // namespace

// False means the name is not handled here and `reply` was not called. With true, `reply` may
// already have run before the return, or it runs later from the main loop.
bool run_shell_operation(GtkWindow* parent, std::string_view name, const json& args,
                         std::function<void(Result<json>)> reply) {
  if (name == "home_folder") {
    reply(json(g_get_home_dir()));
    return true;
  }
  const bool save = name == "dialog_save";
  if (!save && name != "dialog_open") return false;
#ifdef BC_TEST_BUILD
  // Queued answers are used up in order, one per dialog request, whether open or save.
  if (!test_answers.empty()) {
    json answer = std::move(test_answers.front());
    test_answers.pop_front();
    reply(std::move(answer));
    return true;
  }
#endif
  // Arguments that are not an object, such as null, act like an empty object, so every option
  // takes its default.
  const json a = args.is_object() ? args : json::object();
  const bool directory = !save && bool_arg(a, "directory");
  const std::string title = text_arg(a, "title", save ? "Save" : "Open");
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title.c_str(), parent,
                                                              save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                                              : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                          : GTK_FILE_CHOOSER_ACTION_OPEN,
                                                              nullptr, nullptr);
  // Restricts the choice to local files, which is what makes plain file names available in
  // on_response.
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
    const std::string name_hint = text_arg(a, "defaultName", "");
    if (!name_hint.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), name_hint.c_str());
  } else {
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), bool_arg(a, "multiple"));
    const std::string folder = text_arg(a, "folder", "");
    if (!folder.empty() && g_file_test(folder.c_str(), G_FILE_TEST_IS_DIR))
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder.c_str());
  }
  add_filter(GTK_FILE_CHOOSER(chooser), a);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  // From here `reply` is moved away and must not be used; on_response deletes the Pending.
  auto* pending = new Pending{chooser, save, bool_arg(a, "multiple"), std::move(reply)};
  g_signal_connect(chooser, "response", G_CALLBACK(on_response), pending);
  // Returns at once, without waiting for the user.
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  return true;
}

void use_native_script_dialogs(WebKitWebView* view) {
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
}

#ifdef BC_TEST_BUILD
void queue_test_dialog_answer(json answer) { test_answers.push_back(std::move(answer)); }
#endif

}  // namespace bc::shell
