// A native Wayland GTK 3 text field (run with GDK_BACKEND=wayland): one entry that has the focus.
// Its program name is the application id, so the compositor and the accessibility bus name it.
// Out: "ready" once the window is shown, "focus-in", "focus-out", "text <base64 utf-8>" on every change.
// In: "paste" pastes the clipboard into the entry as Ctrl+V would; end of input quits.
#include "support/helpers/GtkFieldLines.h"

using namespace quill::test::gtkfield;

namespace {

GtkWidget *entry = nullptr;

gboolean onMapped(GtkWidget *, GdkEvent *, gpointer)
{
    say("ready");
    return FALSE;
}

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
        if (line == "paste")
            g_signal_emit_by_name(entry, "paste-clipboard");
    });
    gtk_main();
    return 0;
}
