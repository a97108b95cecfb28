// Answers the desktop's remote-desktop consent dialog as a user would, through the accessibility
// bus: looks for a window named "Remote desktop" on the bus, turns its switch "Allow remote
// interaction" on and presses "Share" (or "Cancel" when started with "cancel"). It answers every
// such dialog that appears, each once, until its standard input closes.
// Out: "dialog" when one is seen, "switch" once the switch is on, "answered <button>" once pressed;
// "tree <role> <name>" lines for every window on the bus when QUILL_ANSWERER_DEBUG is set.
#include <atspi/atspi.h>
#include <glib.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <unistd.h>

namespace {

std::string button = "Share";
std::set<std::string> answered;

void say(const std::string &line)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string take(gchar *text)
{
    std::string result = text ? text : "";
    g_free(text);
    return result;
}

std::string nameOf(AtspiAccessible *node) { return take(atspi_accessible_get_name(node, nullptr)); }
std::string roleOf(AtspiAccessible *node) { return take(atspi_accessible_get_role_name(node, nullptr)); }

bool hasState(AtspiAccessible *node, AtspiStateType state)
{
    AtspiStateSet *states = atspi_accessible_get_state_set(node);
    const bool result = states && atspi_state_set_contains(states, state);
    if (states)
        g_object_unref(states);
    return result;
}

bool sameText(const std::string &a, const char *b) { return g_ascii_strcasecmp(a.c_str(), b) == 0; }

// The first node below root (root included) that passes; a reference the caller releases.
AtspiAccessible *find(AtspiAccessible *root, const std::function<bool(AtspiAccessible *)> &matches, int depth = 0)
{
    if (depth > 40)
        return nullptr;
    if (matches(root))
        return static_cast<AtspiAccessible *>(g_object_ref(root));
    const int count = atspi_accessible_get_child_count(root, nullptr);
    for (int i = 0; i < count; ++i) {
        AtspiAccessible *child = atspi_accessible_get_child_at_index(root, i, nullptr);
        if (!child)
            continue;
        AtspiAccessible *found = find(child, matches, depth + 1);
        g_object_unref(child);
        if (found)
            return found;
    }
    return nullptr;
}

bool press(AtspiAccessible *node)
{
    AtspiAction *action = atspi_accessible_get_action_iface(node);
    if (!action)
        return false;
    GError *error = nullptr;
    const bool done = atspi_action_do_action(action, 0, &error) && !error;
    if (error)
        g_error_free(error);
    g_object_unref(action);
    return done;
}

bool isSwitch(AtspiAccessible *node)
{
    const AtspiRole role = atspi_accessible_get_role(node, nullptr);
    return role == ATSPI_ROLE_TOGGLE_BUTTON || role == ATSPI_ROLE_CHECK_BOX
        || roleOf(node).find("switch") != std::string::npos;
}

void dump(AtspiAccessible *node, int depth)
{
    if (depth > 30)
        return;
    AtspiAction *action = atspi_accessible_get_action_iface(node);
    const int actions = action ? atspi_action_get_n_actions(action, nullptr) : 0;
    if (action)
        g_object_unref(action);
    say("node " + std::string(size_t(depth), ' ') + roleOf(node) + " '" + nameOf(node) + "' actions "
        + std::to_string(actions) + (hasState(node, ATSPI_STATE_CHECKED) ? " checked" : ""));
    const int count = atspi_accessible_get_child_count(node, nullptr);
    for (int i = 0; i < count; ++i) {
        AtspiAccessible *child = atspi_accessible_get_child_at_index(node, i, nullptr);
        if (child) {
            dump(child, depth + 1);
            g_object_unref(child);
        }
    }
}

void answer(AtspiAccessible *dialog, const std::string &key)
{
    static std::set<std::string> dumped;
    if (g_getenv("QUILL_ANSWERER_DEBUG") && dumped.insert(key).second)
        dump(dialog, 0);
    if (button == "Share") {
        AtspiAccessible *toggle = find(dialog, [](AtspiAccessible *node) {
            return isSwitch(node) && sameText(nameOf(node), "Allow remote interaction");
        });
        if (!toggle)
            toggle = find(dialog, isSwitch);
        if (!toggle)
            return;
        // GTK 4 does not tell every change of a switch's state: asked afresh each time.
        const auto isOn = [toggle] {
            atspi_accessible_clear_cache(toggle);
            return hasState(toggle, ATSPI_STATE_CHECKED) || hasState(toggle, ATSPI_STATE_PRESSED);
        };
        static std::set<std::string> pressed;
        // Pressed once per dialog: a second press would turn it off again.
        if (!isOn() && pressed.insert(key).second && press(toggle))
            say("switch");
        const bool nowOn = isOn();
        g_object_unref(toggle);
        // Asked again on the next look: the dialog applies the switch in its own time.
        if (!nowOn)
            return;
    }
    // GTK 4.8 names a button with a mnemonic by both its texts ("_Share Share").
    AtspiAccessible *target = find(dialog, [](AtspiAccessible *node) {
        if (atspi_accessible_get_role(node, nullptr) != ATSPI_ROLE_PUSH_BUTTON)
            return false;
        const std::string name = nameOf(node);
        const std::string tail = " " + button;
        return sameText(name, button.c_str())
            || (name.size() > tail.size() && sameText(name.substr(name.size() - tail.size()), tail.c_str()));
    });
    if (!target)
        return;
    if (hasState(target, ATSPI_STATE_SENSITIVE) && press(target)) {
        answered.insert(key);
        say("answered " + button);
    }
    g_object_unref(target);
}

gboolean look(gpointer)
{
    const bool debug = g_getenv("QUILL_ANSWERER_DEBUG") != nullptr;
    AtspiAccessible *desktop = atspi_get_desktop(0);
    const int applications = atspi_accessible_get_child_count(desktop, nullptr);
    for (int a = 0; a < applications; ++a) {
        AtspiAccessible *application = atspi_accessible_get_child_at_index(desktop, a, nullptr);
        if (!application)
            continue;
        const int windows = atspi_accessible_get_child_count(application, nullptr);
        for (int w = 0; w < windows; ++w) {
            AtspiAccessible *window = atspi_accessible_get_child_at_index(application, w, nullptr);
            if (!window)
                continue;
            const std::string name = nameOf(window);
            if (debug)
                say("tree " + nameOf(application) + " " + roleOf(window) + " " + name);
            const AtspiObject *object = ATSPI_OBJECT(window);
            const std::string key = std::string(object->app && object->app->bus_name ? object->app->bus_name : "") + " "
                + (object->path ? object->path : "");
            if (sameText(name, "Remote desktop") && !answered.count(key)) {
                static std::set<std::string> seen;
                if (seen.insert(key).second)
                    say("dialog");
                answer(window, key);
            }
            g_object_unref(window);
        }
        g_object_unref(application);
    }
    g_object_unref(desktop);
    return G_SOURCE_CONTINUE;
}

gboolean onInput(GIOChannel *, GIOCondition, gpointer)
{
    char chunk[256];
    if (::read(STDIN_FILENO, chunk, sizeof chunk) > 0)
        return G_SOURCE_CONTINUE;
    atspi_event_quit();
    return G_SOURCE_REMOVE;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "cancel") == 0)
        button = "Cancel";
    if (atspi_init() < 0)
        return 2;
    atspi_set_timeout(2000, 2000);
    // The dialog comes when the portal is asked, at a time only the test knows: looked for often.
    g_timeout_add(50, look, nullptr);
    GIOChannel *input = g_io_channel_unix_new(STDIN_FILENO);
    g_io_add_watch(input, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), onInput, nullptr);
    say("ready");
    atspi_event_main();
    g_io_channel_unref(input);
    return 0;
}
