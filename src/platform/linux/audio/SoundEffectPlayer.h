#pragma once

#include "platform/SoundPlayer.h"

#include <QHash>
#include <QString>

#include <memory>

class QSoundEffect;

namespace quill {

// Plays WAV files with QSoundEffect, which decodes them ahead and starts them with low latency.
// The application's sounds are "<name>.wav" in a folder, by default the compiled-in ":/sounds".
// The desktop's named sounds are not played: Linux sound themes ship Ogg files, which
// QSoundEffect can't play, so playSystemSound() plays nothing.
class SoundEffectPlayer final : public SoundPlayer
{
public:
    explicit SoundEffectPlayer(QString folder = QStringLiteral(":/sounds"));
    ~SoundEffectPlayer() override;

    Preparation prepare(const QString &name, QString *error) override;
    void play(const QString &name) override;
    void playSystemSound(const QString &name) override;

    // Why the file is no WAV that QSoundEffect plays (16-bit PCM), or empty when it is one.
    static QString checkWave(const QByteArray &contents);

private:
    QString m_folder;
    QHash<QString, std::shared_ptr<QSoundEffect>> m_effects;
};

} // namespace quill
