// Reads one application's accessible tree from the accessibility bus, as a screen reader sees it:
// x11_atspi_tree <pid> prints a line per element, "<role>\t<name>\t<states>\t<x> <y> <width>
// <height>" (states among checkable, checked, selectable, selected, showing; the frame on the
// screen). Exits 1 when no application of that process is on the bus.
#include <atspi/atspi.h>
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Takes ownership of a GLib-allocated string: it copies it, turning null into "", and frees it.
// This lets the calls be nested in printf's arguments without leaking.
std::string take(gchar *text)
{
    std::string result = text ? text : "";
    g_free(text);
    return result;
}

// The names are joined with commas in the table's order, e.g. "checkable,checked,showing". The
// result is empty when there is no state set or none of the five states holds.
std::string statesOf(AtspiAccessible *node)
{
    struct Named
    {
        AtspiStateType state;
        const char *name;
    };
    static const Named named[] = {{ATSPI_STATE_CHECKABLE, "checkable"},
                                  {ATSPI_STATE_CHECKED, "checked"},
                                  {ATSPI_STATE_SELECTABLE, "selectable"},
                                  {ATSPI_STATE_SELECTED, "selected"},
                                  {ATSPI_STATE_SHOWING, "showing"}};
    std::string result;
    AtspiStateSet *states = atspi_accessible_get_state_set(node);
    if (!states)
        return result;
    for (const Named &entry : named) {
        if (atspi_state_set_contains(states, entry.state))
            result += (result.empty() ? "" : ",") + std::string(entry.name);
    }
    g_object_unref(states);
    return result;
}

// Walks depth-first, each parent before its children, with no indentation; depth only caps the
// recursion at levels 0 to 40. The frame stays "0 0 0 0" when the element has no component or no
// extents.
void print(AtspiAccessible *node, int depth)
{
    if (depth > 40)
        return;
    int x = 0, y = 0, width = 0, height = 0;
    if (AtspiComponent *component = atspi_accessible_get_component_iface(node)) {
        if (AtspiRect *rect = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr)) {
            x = rect->x;
            y = rect->y;
            width = rect->width;
            height = rect->height;
            g_free(rect);
        }
        g_object_unref(component);
    }
    std::printf("%s\t%s\t%s\t%d %d %d %d\n", take(atspi_accessible_get_role_name(node, nullptr)).c_str(),
                take(atspi_accessible_get_name(node, nullptr)).c_str(), statesOf(node).c_str(), x, y, width, height);
    const int count = atspi_accessible_get_child_count(node, nullptr);
    for (int i = 0; i < count; ++i) {
        if (AtspiAccessible *child = atspi_accessible_get_child_at_index(node, i, nullptr)) {
            print(child, depth + 1);
            g_object_unref(child);
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2 || atspi_init() < 0)
        return 2;
    // Text that isn't a number parses as 0.
    const guint pid = guint(std::strtoul(argv[1], nullptr, 10));
    AtspiAccessible *desktop = atspi_get_desktop(0);
    bool found = false;
    const int count = desktop ? atspi_accessible_get_child_count(desktop, nullptr) : 0;
    for (int i = 0; i < count && !found; ++i) {
        AtspiAccessible *application = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        if (!application)
            continue;
        // Only the first application whose process matches is printed, since found ends the loop.
        if (atspi_accessible_get_process_id(application, nullptr) == pid) {
            found = true;
            print(application, 0);
        }
        g_object_unref(application);
    }
    std::fflush(stdout);
    return found ? 0 : 1;
}
