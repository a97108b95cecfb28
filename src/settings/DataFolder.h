// The application's data folder, shared by the history, snippet and learned-hints files.
#pragma once

#include <QString>

namespace quill {

class DataFolder
{
public:
    DataFolder() = delete;

    // "Quillbend" in the XDG data folder ($XDG_DATA_HOME, else ~/.local/share).
    static QString defaultPath();

    // Creates path with its intermediate folders; a folder made here is private to the user
    // (0700). Returns whether the folder exists afterwards.
    static bool ensureExists(const QString &path);
};

} // namespace quill
