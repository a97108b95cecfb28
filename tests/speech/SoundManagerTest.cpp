// The cue sounds: which sound plays for each cue, the system sounds standing in for cues that
// could not be loaded, and the compiled-in cue recordings.
#include "speech/SoundManager.h"

#include "platform/linux/audio/SoundEffectPlayer.h"

#include "support/FakeSoundPlayer.h"

#include <QFile>
#include <QtEndian>

#include <gtest/gtest.h>

using namespace quill;
using quill::test::FakeSoundPlayer;
using Preparation = SoundPlayer::Preparation;

namespace {

// Making the manager prepares both cues, start first and then stop. A stop cue that failed to
// prepare makes every playStopSound fall back to the system sound "Tink". The events show no
// prepare after the first two, so the failure was settled once when the manager was made.
TEST(SoundManager, LoadsBothCuesOnceWhenMade)
{
    FakeSoundPlayer player;
    // Only the stop cue is scripted, and it fails.
    player.preparations.insert(QStringLiteral("recording-stop"), Preparation::failed);
    SoundManager sounds(player);
    sounds.playStopSound();
    sounds.playStopSound();
    EXPECT_EQ(player.events,
              (QStringList {QStringLiteral("prepare:recording-start"), QStringLiteral("prepare:recording-stop"),
                            QStringLiteral("system:Tink"), QStringLiteral("system:Tink")}))
        << "a failed load is not retried";
}

TEST(SoundManager, PlaysEachCueOrTheSystemSoundInItsPlace)
{
    struct Case
    {
        const char *name;
        Preparation start;
        Preparation stop;
        QStringList plays; // start cue, stop cue, stop cue again
    };
    // Missing and failed are handled alike. A start cue that is not ready plays "Pop" in its
    // place, and a stop cue that is not ready plays "Tink". Each cue falls back on its own, so a
    // ready cue still plays even when the other one fell back.
    const Case cases[] = {
        {"both loaded",
         Preparation::ready,
         Preparation::ready,
         {QStringLiteral("play:recording-start"), QStringLiteral("play:recording-stop"),
          QStringLiteral("play:recording-stop")}},
        {"neither among the resources",
         Preparation::missing,
         Preparation::missing,
         {QStringLiteral("system:Pop"), QStringLiteral("system:Tink"), QStringLiteral("system:Tink")}},
        {"start unreadable",
         Preparation::failed,
         Preparation::ready,
         {QStringLiteral("system:Pop"), QStringLiteral("play:recording-stop"), QStringLiteral("play:recording-stop")}},
        {"stop missing",
         Preparation::ready,
         Preparation::missing,
         {QStringLiteral("play:recording-start"), QStringLiteral("system:Tink"), QStringLiteral("system:Tink")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeSoundPlayer player;
        player.preparations.insert(QStringLiteral("recording-start"), c.start);
        player.preparations.insert(QStringLiteral("recording-stop"), c.stop);
        SoundManager sounds(player);
        // A player exists for a cue only when its preparation was ready.
        EXPECT_EQ(sounds.hasStartPlayer(), c.start == Preparation::ready);
        EXPECT_EQ(sounds.hasStopPlayer(), c.stop == Preparation::ready);
        sounds.playStartSound();
        sounds.playStopSound();
        sounds.playStopSound();
        // The expected lists hold no prepare entries, so they are matched against plays() rather
        // than the whole event log.
        EXPECT_EQ(player.plays(), c.plays);
    }
}

// Builds a RIFF chunk: the id, the body's size as a little-endian 32-bit value, then the body. The
// size counts the body without its pad byte. Example: chunk("LIST", "abc") gives "LIST", 03 00 00
// 00, "abc" and a zero byte, 12 bytes in all.
QByteArray chunk(const QByteArray &id, const QByteArray &body)
{
    QByteArray out = id;
    char size[4];
    qToLittleEndian<quint32>(quint32(body.size()), size);
    out.append(size, 4).append(body);
    // RIFF chunks start on even offsets, so an odd body gets one pad byte. The "odd-sized chunk"
    // case checks that the reader skips it.
    if (body.size() % 2)
        out.append('\0');
    return out;
}

// The 16-byte format body has the byte rate rate × channels × bits / 8 and the block size channels
// × bits / 8. For 48000 Hz, mono, 16-bit, that gives 96000 bytes per second and 2 bytes per block.
QByteArray formatChunk(quint16 encoding, quint16 channels, quint32 rate, quint16 bits)
{
    QByteArray body(16, '\0');
    qToLittleEndian<quint16>(encoding, body.data());
    qToLittleEndian<quint16>(channels, body.data() + 2);
    qToLittleEndian<quint32>(rate, body.data() + 4);
    qToLittleEndian<quint32>(rate * channels * bits / 8, body.data() + 8);
    qToLittleEndian<quint16>(quint16(channels * bits / 8), body.data() + 12);
    qToLittleEndian<quint16>(bits, body.data() + 14);
    return chunk("fmt ", body);
}

// The RIFF size counts the "WAVE" tag as well as the chunks, hence the + 4.
QByteArray wave(const QByteArray &chunks)
{
    QByteArray out("RIFF");
    char size[4];
    qToLittleEndian<quint32>(quint32(chunks.size() + 4), size);
    return out.append(size, 4).append("WAVE").append(chunks);
}

TEST(SoundEffectPlayer, AcceptsOnly16BitPcmWaves)
{
    const QByteArray pcm = formatChunk(1, 1, 48000, 16);
    const QByteArray samples = chunk("data", QByteArray(200, '\1'));
    struct Case
    {
        const char *name;
        QByteArray contents;
        bool accepted;
    };
    // "truncated data" drops the last 50 bytes, so the data chunk claims 200 bytes but holds 150.
    // "data before format" puts the samples ahead of the format they need.
    const Case cases[] = {
        {"plain", wave(pcm + samples), true},
        {"an odd-sized chunk before the data", wave(pcm + chunk("LIST", "abc") + samples), true},
        {"not RIFF", QByteArray("ID3\3\0\0\0\0\0\0") + QByteArray(100, '\0'), false},
        {"float samples", wave(formatChunk(3, 1, 48000, 32) + samples), false},
        {"8-bit", wave(formatChunk(1, 1, 48000, 8) + samples), false},
        {"no channels", wave(formatChunk(1, 0, 48000, 16) + samples), false},
        {"no data", wave(pcm), false},
        {"data before format", wave(samples + pcm), false},
        {"truncated data", wave(pcm + samples).chopped(50), false},
        {"empty", QByteArray(), false},
    };
    // checkWave returns an empty string when it accepts a file, and a reason otherwise.
    for (const Case &c : cases)
        EXPECT_EQ(SoundEffectPlayer::checkWave(c.contents).isEmpty(), c.accepted) << c.name;
}

TEST(SoundEffectPlayer, TheCompiledInCuesAreShortPcmWaves)
{
    for (const QString &name : {SoundManager::startSoundName, SoundManager::stopSoundName}) {
        // The cues are read from the compiled-in Qt resources, not from disk.
        QFile file(QStringLiteral(":/sounds/") + name + QStringLiteral(".wav"));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << qPrintable(name);
        const QByteArray contents = file.readAll();
        EXPECT_EQ(SoundEffectPlayer::checkWave(contents), QString()) << qPrintable(name);
        // At 48 kHz, 16-bit mono, one second is 48000 × 2 = 96000 bytes. The limit 48000 × 2 / 2 =
        // 48000 bytes is half of that, header included.
        EXPECT_LT(contents.size(), 48000 * 2 / 2) << "a cue is well under half a second";
    }
}

} // namespace
