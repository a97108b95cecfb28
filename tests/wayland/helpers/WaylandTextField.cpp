// A native Wayland GTK 3 text field (run with GDK_BACKEND=wayland): one entry that has the focus.
// Its program name is the application id, so the compositor and the accessibility bus name it.
// Out: "ready" once the window is shown, "focus-in", "focus-out", "text <base64 utf-8>" on every change.
// In: "paste" pastes the clipboard into the entry as Ctrl+V would; end of input quits.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

GtkWidget *entry = nullptr;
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
        if (pending.substr(0, end) == "paste")
            g_signal_emit_by_name(entry, "paste-clipboard");
        pending.erase(0, end + 1);
    }
    return TRUE;
}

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
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_signal_connect(entry, "changed", G_CALLBACK(onChanged), nullptr);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(onFocus), nullptr);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(onFocus), nullptr);
    g_signal_connect(window, "map-event", G_CALLBACK(onMapped), nullptr);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(entry);

    GIOChannel *input = g_io_channel_unix_new(STDIN_FILENO);
    g_io_add_watch(input, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), onInput, nullptr);
    gtk_main();
    return 0;
}
