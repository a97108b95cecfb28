// A native Wayland GTK 3 text field that can also act as the user's clipboard: run with
// GDK_BACKEND=wayland, its first argument its program name (the application id the compositor and
// the accessibility bus see).
// Out: "ready" once shown, "focus-in", "focus-out", "text <base64>" on every change,
// "clipboard <base64>" answering "read", "copied" once "copy" offered the text, "owner-change" when
// the clipboard changes hands.
// In: "copy <base64>" copies that text as the user would, "read" asks for the clipboard's text;
// end of input quits.
#include "support/helpers/GtkFieldLines.h"

using namespace quill::test::gtkfield;

namespace {

GtkWidget *entry = nullptr;

gboolean onMapped(GtkWidget *, GdkEvent *, gpointer)
{
    say("ready");
    return FALSE;
}

void onText(GtkClipboard *, const gchar *text, gpointer) { say("clipboard " + base64(text ? text : "")); }

void onOwnerChange(GtkClipboard *, GdkEvent *, gpointer) { say("owner-change"); }

void copy(const std::string &encoded)
{
    gsize length = 0;
    guchar *decoded = g_base64_decode(encoded.c_str(), &length);
    const std::string text(reinterpret_cast<const char *>(decoded), length);
    g_free(decoded);
    // As a GTK application copies: the clipboard keeps the text and offers it in every text type.
    gtk_clipboard_set_text(gtk_widget_get_clipboard(entry, GDK_SELECTION_CLIPBOARD), text.c_str(), int(text.size()));
    say("copied");
}

} // namespace

int main(int argc, char **argv)
{
    g_set_prgname(argc > 1 ? argv[1] : "org.quillbend.GnomeField");
    gtk_init(&argc, &argv);
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), g_get_prgname());
    gtk_window_set_default_size(GTK_WINDOW(window), 420, 80);
    entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window), entry);
    report(window, entry);
    g_signal_connect(window, "map-event", G_CALLBACK(onMapped), nullptr);
    g_signal_connect(gtk_widget_get_clipboard(entry, GDK_SELECTION_CLIPBOARD), "owner-change",
                     G_CALLBACK(onOwnerChange), nullptr);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(entry);

    readCommands([](const std::string &line) {
        if (line.rfind("copy ", 0) == 0)
            copy(line.substr(5));
        else if (line == "read")
            gtk_clipboard_request_text(gtk_widget_get_clipboard(entry, GDK_SELECTION_CLIPBOARD), onText, nullptr);
    });
    gtk_main();
    return 0;
}
