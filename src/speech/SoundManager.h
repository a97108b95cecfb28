// The two cues of a dictation: the start cue when recording has begun, the stop cue when it
// ends. A cue that could not be loaded is stood in for by the desktop's own sound.
#pragma once

#include <QString>

namespace quill {

class SoundPlayer;

class SoundManager
{
public:
    // Loads both cues at once.
    explicit SoundManager(SoundPlayer &player);

    // The instance the application installed at start-up.
    static SoundManager &shared();
    static void setShared(SoundManager *manager);

    bool hasStartPlayer() const { return m_startPlayer; }
    bool hasStopPlayer() const { return m_stopPlayer; }

    void loadSounds();
    void playStartSound();
    void playStopSound();

    static inline const QString startSoundName = QStringLiteral("recording-start");
    static inline const QString stopSoundName = QStringLiteral("recording-stop");
    static inline const QString startSystemSound = QStringLiteral("Pop");
    static inline const QString stopSystemSound = QStringLiteral("Tink");

private:
    bool load(const QString &name);

    SoundPlayer &m_player;
    bool m_startPlayer = false;
    bool m_stopPlayer = false;
};

} // namespace quill
