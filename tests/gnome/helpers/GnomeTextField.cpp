// A native Wayland GTK 3 text field that can also act as the user's clipboard: run with
// GDK_BACKEND=wayland, its first argument its program name (the application id the compositor and
// the accessibility bus see).
// Out: "ready" once shown, "focus-in", "focus-out", "text <base64>" on every change,
// "clipboard <base64>" answering "read", "copied" once "copy" or "copy-png" offered its data,
// "png <bytes>" once "read-png" wrote the clipboard's PNG (none: 0), "owner-change" when the
// clipboard changes hands.
// In: "copy <base64>" copies that text as the user would, "read" asks for the clipboard's text;
// "copy-png <file>" copies the PNG that file holds, as an image program offers it (those bytes,
// unchanged), "read-png <file>" writes the clipboard's PNG there; end of input quits.
#include "support/helpers/GtkFieldLines.h"

#include <algorithm>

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

std::string copiedPng;
std::string pngReadInto;

void servePng(GtkClipboard *, GtkSelectionData *data, guint, gpointer)
{
    gtk_selection_data_set(data, gdk_atom_intern_static_string("image/png"), 8,
                           reinterpret_cast<const guchar *>(copiedPng.data()), int(copiedPng.size()));
}

void copyPng(const std::string &path)
{
    gchar *contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr))
        return;
    copiedPng.assign(contents, length);
    g_free(contents);
    static GtkTargetEntry png {const_cast<gchar *>("image/png"), 0, 0};
    gtk_clipboard_set_with_data(gtk_widget_get_clipboard(entry, GDK_SELECTION_CLIPBOARD), &png, 1, servePng, nullptr,
                                nullptr);
    say("copied");
}

void onPng(GtkClipboard *, GtkSelectionData *data, gpointer)
{
    const gint length = std::max(gtk_selection_data_get_length(data), 0);
    const guchar *bytes = gtk_selection_data_get_data(data);
    g_file_set_contents(pngReadInto.c_str(), length > 0 ? reinterpret_cast<const gchar *>(bytes) : "", length, nullptr);
    say("png " + std::to_string(length));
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
        else if (line.rfind("copy-png ", 0) == 0)
            copyPng(line.substr(9));
        else if (line.rfind("read-png ", 0) == 0) {
            pngReadInto = line.substr(9);
            gtk_clipboard_request_contents(gtk_widget_get_clipboard(entry, GDK_SELECTION_CLIPBOARD),
                                           gdk_atom_intern_static_string("image/png"), onPng, nullptr);
        }
    });
    gtk_main();
    return 0;
}
