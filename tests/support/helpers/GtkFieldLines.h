// What the GTK text field helpers of the X11 and Wayland tests share: the lines they write to
// their test ("focus-in", "focus-out", "text <base64 utf-8>") and the commands they read, one a
// line, from standard input (its end quits).
#pragma once

#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace quill::test::gtkfield {

inline void say(const std::string &line)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

inline std::string base64(const char *text)
{
    gchar *encoded = g_base64_encode(reinterpret_cast<const guchar *>(text), std::strlen(text));
    std::string result(encoded);
    g_free(encoded);
    return result;
}

inline void onChanged(GtkEditable *editable, gpointer)
{
    say("text " + base64(gtk_entry_get_text(GTK_ENTRY(editable))));
}

inline gboolean onFocus(GtkWidget *, GdkEvent *event, gpointer)
{
    say(event->type == GDK_FOCUS_CHANGE && event->focus_change.in ? "focus-in" : "focus-out");
    return FALSE;
}

// Reports the entry's text on every change and the window's focus.
inline void report(GtkWidget *window, GtkWidget *entry)
{
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_signal_connect(entry, "changed", G_CALLBACK(onChanged), nullptr);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(onFocus), nullptr);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(onFocus), nullptr);
}

using Command = void (*)(const std::string &line);

// Runs `command` for each line that comes on standard input.
inline void readCommands(Command command)
{
    static Command handler = command;
    static std::string pending;
    const auto onInput = [](GIOChannel *, GIOCondition, gpointer) -> gboolean {
        char chunk[256];
        const ssize_t count = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (count <= 0) {
            gtk_main_quit();
            return FALSE;
        }
        pending.append(chunk, size_t(count));
        for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            handler(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
        return TRUE;
    };
    GIOChannel *input = g_io_channel_unix_new(STDIN_FILENO);
    g_io_add_watch(input, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), onInput, nullptr);
    // The watch holds the channel until the input ends.
    g_io_channel_unref(input);
}

} // namespace quill::test::gtkfield
