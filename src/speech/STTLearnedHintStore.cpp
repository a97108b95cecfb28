#include "speech/STTLearnedHintStore.h"

#include "settings/AtomicFile.h"
#include "settings/DataFolder.h"
#include "settings/DebugLog.h"

#include <QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QHash>
#include <QPromise>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <exception>
#include <type_traits>

namespace quill {

namespace detail {

// The store's state. Lives on the store's thread; every call below arrives there as a queued
// call, one at a time, in the order the store posted them.
class LearnedHintActor : public QObject
{
public:
    LearnedHintActor(QString filePath, Clock &clock, std::chrono::milliseconds saveInterval);

    void load();
    void recordHits(const QStringList &terms, const QString &bundleId);
    QList<STTLearnedHint> relevantHints(const std::optional<QString> &bundleId) const;
    void flush();

private:
    void pruneIfNeeded();
    void scheduleSave();
    void save();

    QHash<QString, STTLearnedHint> m_hintsByKey; // key: hintTermKey() of the term
    QString m_filePath;
    Clock &m_clock;
    std::chrono::milliseconds m_saveInterval;
    bool m_isDirty = false;
    std::optional<QDateTime> m_lastSaveTime; // none: the distant past
    // The file on disk could not be read: it goes aside before the next save.
    bool m_keepUnreadableFile = false;
    QTimer m_pendingSave; // the delayed save; dies with the actor
};

LearnedHintActor::LearnedHintActor(QString filePath, Clock &clock, std::chrono::milliseconds saveInterval)
    : m_filePath(std::move(filePath))
    , m_clock(clock)
    , m_saveInterval(saveInterval)
    , m_pendingSave(this)
{
    m_pendingSave.setSingleShot(true);
    m_pendingSave.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_pendingSave, &QTimer::timeout, this, [this] {
        if (m_isDirty)
            save();
    });
}

void LearnedHintActor::load()
{
    DataFolder::ensureExists(QFileInfo(m_filePath).absolutePath());
    if (!QFile::exists(m_filePath)) {
        debugLog("LEARNED-HINTS: no existing file, starting fresh");
        return;
    }
    try {
        QFile file(m_filePath);
        if (!file.open(QIODevice::ReadOnly))
            throw DecodingError(QStringLiteral("$"), file.errorString());
        const STTLearnedHintData data = STTLearnedHintData::fromJson(file.readAll());
        m_hintsByKey.clear();
        // A later entry with the same key wins.
        for (const STTLearnedHint &hint : data.hints)
            m_hintsByKey.insert(hintTermKey(hint.term), hint);
        debugLog(
            QStringLiteral("LEARNED-HINTS: loaded %1 terms (version %2)").arg(m_hintsByKey.size()).arg(data.version));
    } catch (const DecodingError &error) {
        // The file stays as it is until the next save, which sets it aside first.
        m_hintsByKey.clear();
        m_keepUnreadableFile = true;
        debugLog(QStringLiteral("LEARNED-HINTS: failed to load (%1), starting fresh").arg(error.description()));
    }
}

void LearnedHintActor::recordHits(const QStringList &terms, const QString &bundleId)
{
    const QDateTime now = m_clock.now();
    for (const QString &term : terms) {
        const QString key = hintTermKey(term);
        auto it = m_hintsByKey.find(key);
        if (it != m_hintsByKey.end()) {
            it->hitCount += 1;
            it->lastHitAt = now;
            it->appBundleIds.insert(bundleId);
        } else {
            m_hintsByKey.insert(key, STTLearnedHint {term, {bundleId}, 1, now, now, false});
        }
    }
    pruneIfNeeded();
    scheduleSave();
}

QList<STTLearnedHint> LearnedHintActor::relevantHints(const std::optional<QString> &bundleId) const
{
    struct Ranked
    {
        int score;
        const QString *key;
        const STTLearnedHint *hint;
    };
    QList<Ranked> ranked;
    for (auto it = m_hintsByKey.cbegin(); it != m_hintsByKey.cend(); ++it) {
        const int score = it->relevanceScore(bundleId);
        if (score == STTLearnedHint::ownAppRelevance || score == STTLearnedHint::crossAppRelevance)
            ranked.append({score, &it.key(), &it.value()});
    }
    // The key only makes ties come out the same on every run.
    std::sort(ranked.begin(), ranked.end(), [](const Ranked &a, const Ranked &b) {
        if (a.score != b.score)
            return a.score > b.score;
        if (a.hint->lastHitAt != b.hint->lastHitAt)
            return a.hint->lastHitAt > b.hint->lastHitAt;
        return *a.key < *b.key;
    });
    QList<STTLearnedHint> result;
    result.reserve(ranked.size());
    for (const Ranked &entry : ranked)
        result.append(*entry.hint);
    return result;
}

void LearnedHintActor::flush()
{
    m_pendingSave.stop();
    if (m_isDirty)
        save();
}

void LearnedHintActor::pruneIfNeeded()
{
    if (m_hintsByKey.size() <= STTLearnedHintStore::maxTerms)
        return;
    const qint64 nowMs = m_clock.now().toMSecsSinceEpoch();
    const auto isFresh = [nowMs](const STTLearnedHint &hint) {
        return nowMs - hint.lastHitAt.toMSecsSinceEpoch() <= STTLearnedHintStore::staleAfterSeconds * 1000;
    };
    QList<std::pair<QString, STTLearnedHint>> entries;
    entries.reserve(m_hintsByKey.size());
    for (auto it = m_hintsByKey.cbegin(); it != m_hintsByKey.cend(); ++it)
        entries.append({it.key(), it.value()});
    std::sort(entries.begin(), entries.end(), [&isFresh](const auto &a, const auto &b) {
        const bool aFresh = isFresh(a.second);
        const bool bFresh = isFresh(b.second);
        if (aFresh != bFresh)
            return aFresh;
        if (a.second.hitCount != b.second.hitCount)
            return a.second.hitCount > b.second.hitCount;
        if (a.second.lastHitAt != b.second.lastHitAt)
            return a.second.lastHitAt > b.second.lastHitAt;
        return a.first < b.first;
    });
    entries.resize(STTLearnedHintStore::maxTerms);
    m_hintsByKey.clear();
    for (auto &[key, hint] : entries)
        m_hintsByKey.insert(key, std::move(hint));
}

void LearnedHintActor::scheduleSave()
{
    m_isDirty = true;
    const qint64 intervalMs = m_saveInterval.count();
    const std::optional<qint64> elapsedMs
        = m_lastSaveTime ? std::optional(m_lastSaveTime->msecsTo(m_clock.now())) : std::nullopt;
    if (!elapsedMs || *elapsedMs >= intervalMs) {
        m_pendingSave.stop();
        save();
        return;
    }
    // The pending save writes this change too.
    if (m_pendingSave.isActive())
        return;
    // A clock set back makes the elapsed time negative; never wait longer than one interval.
    m_pendingSave.start(static_cast<int>(std::clamp<qint64>(intervalMs - *elapsedMs, 0, intervalMs)));
}

void LearnedHintActor::save()
{
    QString error;
    if (m_keepUnreadableFile) {
        QString copy;
        if (!AtomicFile::setAside(m_filePath, m_clock.now(), &error, &copy)) {
            debugLog(QStringLiteral("LEARNED-HINTS: failed to save: %1").arg(error));
            return;
        }
        m_keepUnreadableFile = false;
        debugLog(QStringLiteral("LEARNED-HINTS: set the unreadable file aside as %1").arg(copy));
    }
    STTLearnedHintData data;
    data.hints.reserve(m_hintsByKey.size());
    for (const STTLearnedHint &hint : std::as_const(m_hintsByKey))
        data.hints.append(hint);
    if (!AtomicFile::write(m_filePath, data.toJson(), &error)) {
        // Stays dirty: the next recorded hit tries again at once.
        debugLog(QStringLiteral("LEARNED-HINTS: failed to save: %1").arg(error));
        return;
    }
    m_lastSaveTime = m_clock.now();
    m_isDirty = false;
    debugLog(QStringLiteral("LEARNED-HINTS: saved %1 terms").arg(data.hints.size()));
}

} // namespace detail

namespace {

std::atomic<STTLearnedHintStore *> installedStore = nullptr;

// Runs work on the actor's thread after everything posted before it; the future finishes there
// and the awaiting coroutine resumes on its own thread.
template<typename Work> QFuture<std::invoke_result_t<Work>> onActor(detail::LearnedHintActor *actor, Work work)
{
    using Result = std::invoke_result_t<Work>;
    auto promise = std::make_shared<QPromise<Result>>();
    promise->start();
    QFuture<Result> future = promise->future();
    QMetaObject::invokeMethod(
        actor,
        [promise, work = std::move(work)] {
            try {
                if constexpr (std::is_void_v<Result>)
                    work();
                else
                    promise->addResult(work());
            } catch (...) {
                promise->setException(std::current_exception());
            }
            promise->finish();
        },
        Qt::QueuedConnection);
    return future;
}

// The public operations hand their arguments to the actor before returning, so that nothing
// but this future lives in a coroutine frame (GCC 12 frees a coroutine parameter twice when it is
// moved into a lambda's capture).
template<typename T> QCoro::Task<T> awaitResult(QFuture<T> future)
{
    if constexpr (std::is_void_v<T>)
        co_await future;
    else
        co_return co_await future;
}

} // namespace

STTLearnedHintStore::STTLearnedHintStore(QString dataFolder, Clock &clock, std::chrono::milliseconds saveInterval)
    : m_filePath(QDir(dataFolder).filePath(QStringLiteral("stt_learned_hints.json")))
    , m_thread(std::make_unique<QThread>())
    , m_actor(std::make_unique<detail::LearnedHintActor>(m_filePath, clock, saveInterval))
{
    m_thread->setObjectName(QStringLiteral("learned-hints"));
    m_actor->moveToThread(m_thread.get());
    m_thread->start();
    // First in the queue: no operation sees the store before the file is read.
    detail::LearnedHintActor *actor = m_actor.get();
    QMetaObject::invokeMethod(
        actor, [actor] { actor->load(); }, Qt::QueuedConnection);
}

STTLearnedHintStore::~STTLearnedHintStore()
{
    QThread *owner = QThread::currentThread();
    detail::LearnedHintActor *actor = m_actor.get();
    // After everything queued before it: write what is pending, then hand the actor back so it
    // is deleted here, on a thread that is still running.
    QMetaObject::invokeMethod(
        actor,
        [actor, owner] {
            actor->flush();
            actor->moveToThread(owner);
        },
        Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
}

STTLearnedHintStore &STTLearnedHintStore::shared()
{
    STTLearnedHintStore *store = installedStore.load();
    if (!store)
        qFatal("STTLearnedHintStore::shared() used before the application installed one");
    return *store;
}

void STTLearnedHintStore::setShared(STTLearnedHintStore *store) { installedStore.store(store); }

QCoro::Task<> STTLearnedHintStore::recordHits(QStringList terms, QString bundleId)
{
    detail::LearnedHintActor *actor = m_actor.get();
    return awaitResult(onActor(actor, [actor, terms, bundleId] { actor->recordHits(terms, bundleId); }));
}

QCoro::Task<QList<STTLearnedHint>> STTLearnedHintStore::relevantHints(std::optional<QString> bundleId)
{
    detail::LearnedHintActor *actor = m_actor.get();
    return awaitResult(onActor(actor, [actor, bundleId] { return actor->relevantHints(bundleId); }));
}

QCoro::Task<> STTLearnedHintStore::flushPendingSave()
{
    detail::LearnedHintActor *actor = m_actor.get();
    return awaitResult(onActor(actor, [actor] { actor->flush(); }));
}

void STTLearnedHintStore::flushPendingSaveBlocking()
{
    detail::LearnedHintActor *actor = m_actor.get();
    if (QThread::currentThread() == m_thread.get()) {
        actor->flush();
        return;
    }
    QMetaObject::invokeMethod(
        actor, [actor] { actor->flush(); }, Qt::BlockingQueuedConnection);
}

} // namespace quill
