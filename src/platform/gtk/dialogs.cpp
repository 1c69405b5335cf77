// Message dialogs with one button, and the clipboard.
#include <algorithm>

#include "platform/gtk/gtk_internal.h"

namespace quillory::platform::gtk {
namespace {
constexpr const char* kConfirm = "确定";
}

void answer_blocking_dialogs(Impl& impl) {
  // Each running gtk_dialog_run() returns, so a caller waiting on one does not hold up the exit.
  auto dialogs = impl.blocking_dialogs;
  for (GtkWidget* dialog : dialogs)
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
}

void GtkApp::message_dialog_impl(std::string_view title, std::string_view text, DialogMode mode) {
  Impl& impl = *impl_;
  if (impl.quitting) return;
  GtkWindow* parent = nullptr;
  if (auto* main = impl.find(impl.primary_label());
      main && gtk_widget_get_visible(GTK_WIDGET(main->window)))
    parent = main->window;
  const std::string message(text);
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                             GTK_BUTTONS_NONE, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(title).c_str());
  if (impl.window_icon) gtk_window_set_icon(GTK_WINDOW(dialog), impl.window_icon.get());
  gtk_dialog_add_button(GTK_DIALOG(dialog), kConfirm, GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);

  if (mode == DialogMode::nonblocking) {
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dialog);
    return;
  }
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  impl.blocking_dialogs.push_back(dialog);
  gtk_dialog_run(GTK_DIALOG(dialog));
  std::erase(impl.blocking_dialogs, dialog);
  gtk_widget_destroy(dialog);
}

Status GtkApp::write_clipboard_impl(std::string_view text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return fail("no clipboard");
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  // Hands the text to a clipboard manager, if one runs, so it outlives the app.
  gtk_clipboard_store(clipboard);
  return {};
}

}  // namespace quillory::platform::gtk
