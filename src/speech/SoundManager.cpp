/*
 * Loads the start and stop cues through the SoundPlayer when constructed and remembers which of
 * them loaded. Each play call then plays the loaded cue by name or, failing that, the desktop
 * sound named in the header. shared() hands out the instance last passed to setShared(), which it
 * does not own.
 */
#include "speech/SoundManager.h"

#include "platform/SoundPlayer.h"
#include "settings/DebugLog.h"

#include <QtGlobal>

namespace quill {

namespace {
SoundManager *installedManager = nullptr;
} // namespace

SoundManager::SoundManager(SoundPlayer &player)
    : m_player(player)
{
    loadSounds();
}

SoundManager &SoundManager::shared()
{
    // Stops the process rather than handing out a reference through a null pointer.
    if (!installedManager)
        qFatal("SoundManager::shared() used before the application installed one");
    return *installedManager;
}

void SoundManager::setShared(SoundManager *manager) { installedManager = manager; }

bool SoundManager::load(const QString &name)
{
    QString error;
    // A missing cue falls back to the desktop sound without a log entry; only a failed preparation
    // is logged.
    switch (m_player.prepare(name, &error)) {
    case SoundPlayer::Preparation::ready:
        return true;
    case SoundPlayer::Preparation::missing:
        return false;
    case SoundPlayer::Preparation::failed:
        debugLog(QStringLiteral("⚠️ Failed to load %1 sound: %2").arg(name, error));
        return false;
    }
    return false;
}

void SoundManager::loadSounds()
{
    m_startPlayer = load(startSoundName);
    m_stopPlayer = load(stopSoundName);
}

void SoundManager::playStartSound()
{
    if (m_startPlayer)
        m_player.play(startSoundName);
    else
        m_player.playSystemSound(startSystemSound);
}

void SoundManager::playStopSound()
{
    if (m_stopPlayer)
        m_player.play(stopSoundName);
    else
        m_player.playSystemSound(stopSystemSound);
}

} // namespace quill
