// A GTK 3 text field for the accessibility tests, set up from its arguments (offsets in code
// points): --text <base64 utf-8> --caret <n> [--select <start> <end>] [--password].
// A second, empty field below it takes the focus on "next" from standard input; on "copy" the
// first field's whole text is selected and copied, as Ctrl+A, Ctrl+C do.
// Out: "window <id>", "focus-in", "focus-out", "text <base64 utf-8>", "copied".
#include "support/helpers/GtkFieldLines.h"

#include <gdk/gdkx.h>

#include <cstdlib>

using namespace quill::test::gtkfield;

namespace {

GtkWidget *firstEntry = nullptr;
GtkWidget *secondEntry = nullptr;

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
    firstEntry = entry;
    secondEntry = gtk_entry_new();
    gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), secondEntry, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    if (password)
        gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
    gtk_entry_set_text(GTK_ENTRY(entry), text.c_str());
    report(window, entry);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(entry);
    if (selectStart >= 0)
        gtk_editable_select_region(GTK_EDITABLE(entry), selectStart, selectEnd);
    else if (caret >= 0)
        gtk_editable_set_position(GTK_EDITABLE(entry), caret);

    readCommands([](const std::string &line) {
        if (line == "next") {
            gtk_widget_grab_focus(secondEntry);
        } else if (line == "copy") {
            gtk_editable_select_region(GTK_EDITABLE(firstEntry), 0, -1);
            gtk_editable_copy_clipboard(GTK_EDITABLE(firstEntry));
            say("copied");
        }
    });
    say("window " + std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(window))));
    gtk_main();
    return 0;
}
