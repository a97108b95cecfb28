// Kept free of Qt headers: GIO's headers use "signals" as a member name.
#include "support/SessionBusExitGuard.h"

#include <gio/gio.h>

namespace quill::test {

void keepProcessWhenSessionBusCloses()
{
    // GDBus ends the whole process when its session connection closes; a test that stops its
    // private bus must not take the rest of the test binary with it.
    if (GDBusConnection *connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        g_dbus_connection_set_exit_on_close(connection, FALSE);
        g_object_unref(connection);
    }
}

} // namespace quill::test
