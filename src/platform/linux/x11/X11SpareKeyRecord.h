// The symbols we put on spare keycodes, written down before they go on, so that a start after a
// crash (or a kill) can give the keyboard map back. One file per X display.
#pragma once

#include <QString>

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

    // Where the record of a display lives: the runtime folder, else the given folder (the data
    // folder), which outlives a reboot that the map doesn't.
    static QString pathFor(const QString &displayName, const QString &fallbackFolder);

    bool isKept() const { return !m_path.isEmpty(); }
    QString path() const { return m_path; }
    std::vector<Slot> read() const;
    // Replaces the record; an empty list removes the file. False when it couldn't be written.
    bool write(const std::vector<Slot> &entries) const;

private:
    QString m_path;
};

} // namespace quill
