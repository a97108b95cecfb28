// The symbols we put on spare keycodes, written down before they go on, so that a start after a
// crash (or a kill) can give the keyboard map back. One file per X display of this machine, in a
// folder that is the user's own (owned by them, closed to everyone else): the file is opened there
// without following links, and read only when it is a regular file of the user's. Where there is
// no such folder, or the display is not one of this machine's own sockets, nothing is kept.
#pragma once

#include <QString>

#include <optional>
#include <vector>

namespace quill {

class X11SpareKeyRecord
{
public:
    struct Slot
    {
        unsigned code = 0;
        // The first two core symbols of the keycode, as mapped.
        unsigned long lower = 0;
        unsigned long upper = 0;
        bool operator==(const Slot &) const = default;
    };

    // No file: nothing kept.
    X11SpareKeyRecord() = default;
    explicit X11SpareKeyRecord(QString path);

    // Where the record of a display lives: the runtime folder when it is the user's own, else a
    // folder of the user's own in the given folder (the data folder, which outlives a reboot that
    // the map doesn't). Empty where there is neither, or for a display not served on this
    // machine's own socket.
    static QString pathFor(const QString &displayName, const QString &fallbackFolder);
    // The number of a display on this machine's local socket, however it is spelt (":1", ":1.0",
    // "unix:1"); absent for a display reached over TCP, even on localhost, where an SSH session
    // forwards another machine's display.
    static std::optional<int> localDisplayNumber(const QString &displayName);
    // Whether the folder is a directory (not a link to one) owned by this user that no one else can
    // read, write or enter.
    static bool isPrivateFolder(const QString &folder);

    bool isKept() const { return !m_path.isEmpty(); }
    QString path() const { return m_path; }
    // Nothing unless the folder is private and the record a regular file of the user's.
    std::vector<Slot> read() const;
    // Replaces the record; an empty list removes the file. False when it couldn't be written, or
    // when something other than a record of the user's (a link, a folder) holds its name.
    bool write(const std::vector<Slot> &entries) const;

private:
    QString m_path;
};

} // namespace quill
