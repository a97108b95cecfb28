// The vocabulary terms the user actually said, per application, kept in "stt_learned_hints.json"
// in the data folder. All work runs in order on one thread of the store's own; callers await it.
#pragma once

#include "platform/Clock.h"
#include "speech/STTLearnedHint.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>

class QThread;

namespace quill {

namespace detail {
class LearnedHintActor;
}

class STTLearnedHintStore
{
public:
    static constexpr qsizetype maxTerms = 300;
    // A term whose latest hit is older than this goes first when pruning.
    static constexpr qint64 staleAfterSeconds = 180LL * 24 * 60 * 60;
    static constexpr std::chrono::milliseconds defaultSaveInterval {10000};

    // Reads dataFolder/stt_learned_hints.json on the store's thread before any operation runs.
    // Saves are at least saveInterval apart, counted on clock from the last successful save.
    explicit STTLearnedHintStore(QString dataFolder, Clock &clock = Clock::system(),
                                 std::chrono::milliseconds saveInterval = defaultSaveInterval);
    // Writes a pending change (see flushPendingSaveBlocking()) and stops the thread.
    ~STTLearnedHintStore();

    STTLearnedHintStore(const STTLearnedHintStore &) = delete;
    STTLearnedHintStore &operator=(const STTLearnedHintStore &) = delete;

    // The instance the application wires at start-up (over DataFolder::defaultPath()); not owned.
    static STTLearnedHintStore &shared();
    static void setShared(STTLearnedHintStore *store);

    QString filePath() const { return m_filePath; }

    // One hit of each term in bundleId at the current time, then pruning and a debounced save.
    // Terms are matched without regard to letter case; a new term keeps its text as given.
    QCoro::Task<> recordHits(QStringList terms, QString bundleId);

    // The terms of bundleId, then those used across applications (only these without an
    // identifier); newest last hit first within each group. Suppressed terms never appear.
    QCoro::Task<QList<STTLearnedHint>> relevantHints(std::optional<QString> bundleId);

    // Writes a change that is still waiting for its debounced save, at once.
    QCoro::Task<> flushPendingSave();
    // The same for the application's aboutToQuit, where no coroutine will be resumed: blocks
    // the calling thread (never the store's own) until the write is done.
    void flushPendingSaveBlocking();

private:
    QString m_filePath;
    std::unique_ptr<QThread> m_thread;
    std::unique_ptr<detail::LearnedHintActor> m_actor;
};

} // namespace quill
