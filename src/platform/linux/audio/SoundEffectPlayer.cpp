#include "platform/linux/audio/SoundEffectPlayer.h"

#include "platform/linux/audio/WaveFileReader.h"

#include <QFile>
#include <QSoundEffect>
#include <QUrl>

#include <utility>

namespace quill {

SoundEffectPlayer::SoundEffectPlayer(QString folder)
    : m_folder(std::move(folder))
{
}

SoundEffectPlayer::~SoundEffectPlayer() = default;

QString SoundEffectPlayer::checkWave(const QByteArray &contents)
{
    QString problem;
    const std::optional<WaveLayout> layout = readWaveLayout(contents, &problem);
    if (!layout)
        return problem;
    if (layout->extensible || layout->formatTag != 1 || layout->bitsPerSample != 16)
        return QStringLiteral("not 16-bit PCM");
    // Unlike a recording being written, a cue must be whole.
    if (layout->dataSize == 0 || layout->dataOffset + layout->dataSize > contents.size())
        return QStringLiteral("empty or truncated data chunk");
    return {};
}

SoundPlayer::Preparation SoundEffectPlayer::prepare(const QString &name, QString *error)
{
    const QString path = m_folder + QLatin1Char('/') + name + QStringLiteral(".wav");
    QFile file(path);
    if (!file.exists())
        return Preparation::missing;
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = file.errorString();
        return Preparation::failed;
    }
    if (const QString problem = checkWave(file.readAll()); !problem.isEmpty()) {
        if (error)
            *error = problem;
        return Preparation::failed;
    }
    auto effect = std::make_shared<QSoundEffect>();
    // QSoundEffect decodes in the background from here on, so the first cue starts at once.
    effect->setSource(path.startsWith(QLatin1Char(':')) ? QUrl(QStringLiteral("qrc") + path)
                                                        : QUrl::fromLocalFile(path));
    m_effects.insert(name, std::move(effect));
    return Preparation::ready;
}

void SoundEffectPlayer::play(const QString &name)
{
    const auto effect = m_effects.value(name);
    if (!effect)
        return;
    // Rewind a cue that is still sounding.
    effect->stop();
    effect->play();
}

void SoundEffectPlayer::playSystemSound(const QString &name) { Q_UNUSED(name) }

} // namespace quill
