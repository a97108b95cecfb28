#pragma once

#include "platform/SoundPlayer.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <memory>

class QThread;

namespace quill {

// Plays the application's short WAV cues through PulseAudio (or PipeWire's pulse service) on a
// thread of its own with one connection kept open, so that a cue starts at once and a sound
// server that hangs or goes away never holds up the caller. The sounds are "<name>.wav" in a
// folder, by default the compiled-in ":/sounds", read and checked ahead. The desktop's named
// sounds are not played: Linux sound themes ship Ogg files, so playSystemSound() plays nothing.
class SoundEffectPlayer final : public SoundPlayer
{
public:
    explicit SoundEffectPlayer(QString folder = QStringLiteral(":/sounds"));
    ~SoundEffectPlayer() override;

    Preparation prepare(const QString &name, QString *error) override;
    void play(const QString &name) override;
    void playSystemSound(const QString &name) override;

    // Why the file is no WAV cue this player plays (16-bit PCM), or empty when it is one.
    static QString checkWave(const QByteArray &contents);

    // A prepared cue: 16-bit little-endian PCM, interleaved.
    struct Cue
    {
        int sampleRate = 0;
        int channelCount = 0;
        QByteArray pcm;
    };

private:
    class Worker;

    QString m_folder;
    QHash<QString, std::shared_ptr<const Cue>> m_cues;
    std::unique_ptr<QThread> m_thread;
    Worker *m_worker = nullptr; // lives on m_thread
};

} // namespace quill
