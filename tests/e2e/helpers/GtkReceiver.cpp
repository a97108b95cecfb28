// The end-to-end receiver as a GTK 3 program: one entry in a window titled "Quill Receiver", its
// WM_CLASS class "QuillReceiver" like the Qt receiver's, so the same desktop entry names it.
// Out: "window <id>", "focus-in", "focus-out", "text <base64 utf-8>", "cleared".
// In:  "clear": empty the entry; "activate": ask for the focus.
#include "support/helpers/GtkFieldLines.h"

#include <gdk/gdkx.h>

using namespace quill::test::gtkfield;

namespace {

GtkWidget *window = nullptr;
GtkWidget *entry = nullptr;

} // namespace

int main(int argc, char **argv)
{
    // WM_CLASS is (program name, program class): both as the Qt receiver's.
    g_set_prgname("QuillReceiver");
    gdk_set_program_class("QuillReceiver");
    gtk_init(&argc, &argv);
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Quill Receiver");
    gtk_window_set_default_size(GTK_WINDOW(window), 320, 60);
    entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window), entry);
    report(window, entry);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(entry);
    readCommands([](const std::string &line) {
        if (line == "clear") {
            gtk_entry_set_text(GTK_ENTRY(entry), "");
            say("cleared");
        } else if (line == "activate") {
            gtk_window_present(GTK_WINDOW(window));
            gtk_widget_grab_focus(entry);
        }
    });
    say("window " + std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(window))));
    gtk_main();
    return 0;
}
