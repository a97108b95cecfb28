// A native Wayland GTK 3 text field (run with GDK_BACKEND=wayland): one entry that has the focus.
// Its program name is the application id, so the compositor and the accessibility bus name it.
// Out: "ready" once the window is shown, "focus-in", "focus-out", "text <base64 utf-8>" on every change.
// In: "paste" pastes the clipboard into the entry as Ctrl+V would; "copy <base64 utf-8>" puts text
// on the clipboard as the user's copy would (then "copied"); "clipboard" reads the clipboard's text
// (then "clipboard <base64 utf-8>"); "clear" empties the entry; end of input quits.
#include "support/helpers/GtkFieldLines.h"

using namespace quill::test::gtkfield;

namespace {

GtkWidget *entry = nullptr;

gboolean onMapped(GtkWidget *, GdkEvent *, gpointer)
{
    say("ready");
    return FALSE;
}

void onClipboardText(GtkClipboard *, const gchar *text, gpointer) { say("clipboard " + base64(text ? text : "")); }

} // namespace

int main(int argc, char **argv)
{
    g_set_prgname("org.quillbend.WaylandField");
    gtk_init(&argc, &argv);
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Wayland Text Field");
    gtk_window_set_default_size(GTK_WINDOW(window), 420, 80);
    entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window), entry);
    report(window, entry);
    g_signal_connect(window, "map-event", G_CALLBACK(onMapped), nullptr);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(entry);

    readCommands([](const std::string &line) {
        GtkClipboard *clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        if (line == "paste") {
            g_signal_emit_by_name(entry, "paste-clipboard");
        } else if (line.rfind("copy ", 0) == 0) {
            gsize size = 0;
            guchar *text = g_base64_decode(line.c_str() + 5, &size);
            gtk_clipboard_set_text(clipboard, reinterpret_cast<const gchar *>(text), gint(size));
            g_free(text);
            say("copied");
        } else if (line == "clear") {
            gtk_entry_set_text(GTK_ENTRY(entry), "");
        } else if (line == "clipboard") {
            gtk_clipboard_request_text(clipboard, onClipboardText, nullptr);
        }
    });
    gtk_main();
    return 0;
}
