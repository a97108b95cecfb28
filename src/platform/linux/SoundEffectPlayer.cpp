/*
 * Plays short named sound cues read from .wav files in one folder. prepare must run before play
 * for a name: it checks that the file exists, checks that it is 16-bit PCM RIFF WAVE data, and
 * then keeps a QSoundEffect under that name. play only touches effects that prepare kept, and it
 * quietly ignores any other name. playSystemSound does nothing.
 */
#include "platform/linux/SoundEffectPlayer.h"

#include <QFile>
#include <QSoundEffect>
#include <QUrl>
#include <QtEndian>

#include <utility>

namespace quill {

SoundEffectPlayer::SoundEffectPlayer(QString folder)
    : m_folder(std::move(folder))
{
}

SoundEffectPlayer::~SoundEffectPlayer() = default;

// Walks the RIFF chunks after the 12-byte header and returns an empty string when the file is
// usable, otherwise a short reason. It stops at the first data chunk, so chunks after it are never
// looked at.
QString SoundEffectPlayer::checkWave(const QByteArray &contents)
{
    if (contents.size() < 12 || !contents.startsWith("RIFF") || contents.mid(8, 4) != "WAVE")
        return QStringLiteral("not a RIFF WAVE file");
    bool hasFormat = false;
    qsizetype offset = 12;
    // Each chunk needs an 8-byte header, a 4-byte id and a little-endian size; fewer bytes left
    // ends the walk with "no data chunk".
    while (offset + 8 <= contents.size()) {
        const QByteArray id = contents.mid(offset, 4);
        const quint32 size = qFromLittleEndian<quint32>(contents.constData() + offset + 4);
        const qsizetype body = offset + 8;
        if (id == "fmt ") {
            if (size < 16 || body + 16 > contents.size())
                return QStringLiteral("truncated format chunk");
            const auto encoding = qFromLittleEndian<quint16>(contents.constData() + body);
            const auto channels = qFromLittleEndian<quint16>(contents.constData() + body + 2);
            const auto rate = qFromLittleEndian<quint32>(contents.constData() + body + 4);
            // The fmt fields are at fixed offsets in the body: the tag at 0, the channels at 2,
            // the rate at 4 and the bits per sample at 14.
            const auto bits = qFromLittleEndian<quint16>(contents.constData() + body + 14);
            if (encoding != 1 || bits != 16)
                return QStringLiteral("not 16-bit PCM");
            if (channels == 0 || rate == 0)
                return QStringLiteral("no channels or no sample rate");
            hasFormat = true;
        } else if (id == "data") {
            // A data chunk is only accepted once a valid fmt chunk has been seen earlier in the
            // file.
            if (!hasFormat)
                return QStringLiteral("data before the format chunk");
            if (size == 0 || body + qsizetype(size) > contents.size())
                return QStringLiteral("empty or truncated data chunk");
            return {};
        }
        // Bodies of odd size are padded by one byte; a 5-byte chunk at offset 12 puts the next
        // header at 12 + 8 + 5 + 1 = 26.
        offset = body + qsizetype(size) + (size & 1);
    }
    return QStringLiteral("no data chunk");
}

SoundPlayer::Preparation SoundEffectPlayer::prepare(const QString &name, QString *error)
{
    const QString path = m_folder + QLatin1Char('/') + name + QStringLiteral(".wav");
    QFile file(path);
    // A missing file is reported apart from one that exists but can't be used, and error is left
    // untouched in that case.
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
    // A path starting with ':' is a Qt resource and becomes a "qrc:" URL below; any other path is
    // a local file.
    auto effect = std::make_shared<QSoundEffect>();
    // QSoundEffect decodes in the background from here on, so the first cue starts at once.
    effect->setSource(path.startsWith(QLatin1Char(':')) ? QUrl(QStringLiteral("qrc") + path)
                                                        : QUrl::fromLocalFile(path));
    m_effects.insert(name, std::move(effect));
    return Preparation::ready;
}

void SoundEffectPlayer::play(const QString &name)
{
    // A name never prepared yields a null pointer here, so play does nothing for it.
    const auto effect = m_effects.value(name);
    if (!effect)
        return;
    // Rewind a cue that is still sounding.
    effect->stop();
    effect->play();
}

void SoundEffectPlayer::playSystemSound(const QString &name) { Q_UNUSED(name) }

} // namespace quill
