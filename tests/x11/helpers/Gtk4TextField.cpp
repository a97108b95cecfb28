// A GTK 4 entry on X11, empty and focused, that reports as the other fields do.
// Out: "window <id>", "focus-in", "focus-out", "text <base64 utf-8>". The end of standard input quits.
#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

void say(const std::string &line)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void onChanged(GtkEditable *editable, gpointer)
{
    const char *text = gtk_editable_get_text(editable);
    gchar *encoded = g_base64_encode(reinterpret_cast<const guchar *>(text), strlen(text));
    say(std::string("text ") + encoded);
    g_free(encoded);
}

void onActive(GObject *window, GParamSpec *, gpointer)
{
    say(gtk_window_is_active(GTK_WINDOW(window)) ? "focus-in" : "focus-out");
}

gboolean onInput(GIOChannel *, GIOCondition, gpointer loop)
{
    char chunk[256];
    if (::read(STDIN_FILENO, chunk, sizeof chunk) <= 0) {
        g_main_loop_quit(static_cast<GMainLoop *>(loop));
        return FALSE;
    }
    return TRUE;
}

} // namespace

int main()
{
    gdk_set_allowed_backends("x11");
    gtk_init();
    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    GtkWidget *window = gtk_window_new();
    gtk_window_set_title(GTK_WINDOW(window), "GTK 4 Text Field");
    gtk_window_set_default_size(GTK_WINDOW(window), 320, 60);
    GtkWidget *entry = gtk_entry_new();
    gtk_window_set_child(GTK_WINDOW(window), entry);
    g_signal_connect(entry, "changed", G_CALLBACK(onChanged), nullptr);
    g_signal_connect(window, "notify::is-active", G_CALLBACK(onActive), nullptr);
    GIOChannel *input = g_io_channel_unix_new(STDIN_FILENO);
    g_io_add_watch(input, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), onInput, loop);
    gtk_window_present(GTK_WINDOW(window));
    gtk_widget_grab_focus(entry);
    // The surface exists once the window is realised, which presenting it does.
    say("window " + std::to_string(gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(window)))));
    g_main_loop_run(loop);
    g_io_channel_unref(input);
    gtk_window_destroy(GTK_WINDOW(window));
    g_main_loop_unref(loop);
    return 0;
}
