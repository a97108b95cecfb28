// A GTK 3 text field for the accessibility tests, set up from its arguments (offsets in code
// points): --text <base64 utf-8> --caret <n> [--select <start> <end>] [--password].
// A second, empty field below it takes the focus on "next" from standard input.
// Out: "window <id>", "focus-in", "focus-out", "text <base64 utf-8>".
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

GtkWidget *secondEntry = nullptr;
std::string pending;

void say(const std::string &line)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string base64(const char *text)
{
    gchar *encoded = g_base64_encode(reinterpret_cast<const guchar *>(text), std::strlen(text));
    std::string result(encoded);
    g_free(encoded);
    return result;
}

void onChanged(GtkEditable *editable, gpointer) { say("text " + base64(gtk_entry_get_text(GTK_ENTRY(editable)))); }

gboolean onFocus(GtkWidget *, GdkEvent *event, gpointer)
{
    say(event->type == GDK_FOCUS_CHANGE && event->focus_change.in ? "focus-in" : "focus-out");
    return FALSE;
}

gboolean onInput(GIOChannel *, GIOCondition, gpointer)
{
    char chunk[256];
    const ssize_t count = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (count <= 0) {
        gtk_main_quit();
        return FALSE;
    }
    pending.append(chunk, size_t(count));
    for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        if (pending.substr(0, end) == "next")
            gtk_widget_grab_focus(secondEntry);
        pending.erase(0, end + 1);
    }
    return TRUE;
}

} // namespace

int main(int argc, char **argv)
{
    gtk_init(&argc, &argv);
    std::string text;
    int caret = -1;
    int selectStart = -1;
    int selectEnd = -1;
    bool password = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--text" && i + 1 < argc) {
            gsize length = 0;
            guchar *decoded = g_base64_decode(argv[++i], &length);
            text.assign(reinterpret_cast<const char *>(decoded), length);
            g_free(decoded);
        } else if (arg == "--caret" && i + 1 < argc) {
            caret = std::atoi(argv[++i]);
        } else if (arg == "--select" && i + 2 < argc) {
            selectStart = std::atoi(argv[++i]);
            selectEnd = std::atoi(argv[++i]);
        } else if (arg == "--password") {
            password = true;
        }
    }

    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "GTK Text Field");
    gtk_window_set_default_size(GTK_WINDOW(window), 320, 120);
    GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    GtkWidget *entry = gtk_entry_new();
    secondEntry = gtk_entry_new();
    gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), secondEntry, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    if (password)
        gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
    gtk_entry_set_text(GTK_ENTRY(entry), text.c_str());
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_signal_connect(entry, "changed", G_CALLBACK(onChanged), nullptr);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(onFocus), nullptr);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(onFocus), nullptr);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(entry);
    if (selectStart >= 0)
        gtk_editable_select_region(GTK_EDITABLE(entry), selectStart, selectEnd);
    else if (caret >= 0)
        gtk_editable_set_position(GTK_EDITABLE(entry), caret);

    GIOChannel *input = g_io_channel_unix_new(STDIN_FILENO);
    g_io_add_watch(input, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), onInput, nullptr);
    say("window " + std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(window))));
    gtk_main();
    return 0;
}
