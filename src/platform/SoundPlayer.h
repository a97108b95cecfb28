// Short sounds played with low latency: the application's own sound resources, and the
// desktop's named sounds.
#pragma once

#include <QString>

namespace quill {

class SoundPlayer
{
public:
    enum class Preparation {
        ready,
        missing, // the application has no such sound
        failed, // it has one, but it can't be loaded
    };

    virtual ~SoundPlayer() = default;

    // Loads the application's sound `name` ahead, so that playing it starts at once. On failure
    // *error says why.
    virtual Preparation prepare(const QString &name, QString *error) = 0;
    // Plays a prepared sound from its beginning; a sound still playing starts over.
    virtual void play(const QString &name) = 0;
    // Plays the desktop's sound `name`; nothing when the desktop has no such sound.
    virtual void playSystemSound(const QString &name) = 0;
};

} // namespace quill
