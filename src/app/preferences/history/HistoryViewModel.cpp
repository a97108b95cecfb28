/*
 * Turns the history store's items into what the History tab shows: a filtered list model, details
 * lines, tags and preview texts, plus the flags behind the empty states, the Clear All flow and
 * Retry. Store changes and search edits both run filter. filter replaces the model's items with
 * those matching the query, then starts or stops the periodic time refresh, which runs only while
 * the tab is shown and the list has rows. Retry reads a failed dictation's WAV recording back into
 * float samples and hands them to the dictation service.
 */
#include "app/preferences/history/HistoryViewModel.h"

#include "dictation/DictationHUDViewModel.h"
#include "dictation/ToastPresenter.h"
#include "platform/Clock.h"
#include "platform/EnumTraits.h"
#include "platform/Pasteboard.h"
#include "settings/DebugLog.h"
#include "settings/HistoryStore.h"
#include "settings/SettingsEnums.h"

#include <QDir>
#include <QFileInfo>
#include <QtEndian>

namespace quill {

namespace {

// What became of a dictation kept in place of its transcript.
QString endingText(const HistoryItem &item)
{
    // Cancelled wins over failed when both could describe the item.
    return item.cancelled ? QStringLiteral("Cancelled") : QStringLiteral("Transcription failed");
}

} // namespace

QString relativeTimeText(const QDateTime &time, const QDateTime &now)
{
    // Whole units, truncated: 59 s gives "just now", 90 s "1 minute ago", 7200 s "2 hours ago",
    // 100000 s "yesterday", 172800 s "2 days ago". A time in the future gives a negative count and
    // reads "just now".
    const qint64 seconds = time.secsTo(now);
    if (seconds < 60)
        return QStringLiteral("just now");
    if (const qint64 minutes = seconds / 60; minutes < 60)
        return minutes == 1 ? QStringLiteral("1 minute ago") : QStringLiteral("%1 minutes ago").arg(minutes);
    if (const qint64 hours = seconds / 3600; hours < 24)
        return hours == 1 ? QStringLiteral("1 hour ago") : QStringLiteral("%1 hours ago").arg(hours);
    const qint64 days = seconds / 86400;
    return days == 1 ? QStringLiteral("yesterday") : QStringLiteral("%1 days ago").arg(days);
}

std::optional<QList<float>> recordedSamples(const QByteArray &wav)
{
    const auto read16 = [&wav](qsizetype at) { return qFromLittleEndian<quint16>(wav.constData() + at); };
    const auto read32 = [&wav](qsizetype at) { return qFromLittleEndian<quint32>(wav.constData() + at); };
    // Accepts only 16 kHz mono 16-bit PCM WAV. Chunks are walked from offset 12, and a matching
    // fmt chunk must come before the data chunk. Any other format, data before fmt, a chunk
    // claiming more bytes than remain, or no data chunk gives nullopt.
    if (wav.size() < 12 || !wav.startsWith("RIFF") || wav.mid(8, 4) != "WAVE")
        return std::nullopt;
    bool ours = false;
    qsizetype at = 12;
    while (at + 8 <= wav.size()) {
        const QByteArray id = wav.mid(at, 4);
        const qsizetype size = read32(at + 4);
        const qsizetype body = at + 8;
        // A chunk longer than the bytes left means the file is cut short.
        if (size > wav.size() - body)
            return std::nullopt;
        if (id == "fmt ") {
            constexpr quint16 pcm = 1;
            // Standard fmt layout: format tag at 0, channel count at 2, sample rate at 4, bits per
            // sample at 14.
            ours = size >= 16 && read16(body) == pcm && read16(body + 2) == 1 && read32(body + 4) == 16000
                && read16(body + 14) == 16;
            if (!ours)
                return std::nullopt;
        } else if (id == "data") {
            if (!ours)
                return std::nullopt;
            QList<float> samples;
            samples.reserve(size / 2);
            // The encoder's scale, half a step further from zero: encoded again, each sample
            // truncates back to itself, and the service gets the same file as the first time.
            for (qsizetype sample = body; sample + 2 <= body + size; sample += 2) {
                const qint16 value = qint16(read16(sample));
                // e.g. 100 becomes 100.5/32767 and -1 becomes -1.5/32767; scaled back by 32767 and
                // truncated toward zero, they return to 100 and -1.
                samples.append((float(value) + (value < 0 ? -0.5f : 0.5f)) / 32767.0f);
            }
            return samples;
        }
        // Chunks are padded to an even length.
        at = body + size + (size & 1);
    }
    return std::nullopt;
}

HistoryListModel::HistoryListModel(QObject *parent)
    : IdentifiedListModel<HistoryItem>(parent)
{
}

QVariant HistoryListModel::data(const QModelIndex &index, int role) const
{
    // Only top-level, in-range indexes are answered; anything else yields an empty variant.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const HistoryItem &item = rows().at(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return HistoryViewModel::previewText(item);
    case IdRole:
        return item.id;
    case TextRole:
        return item.text;
    default:
        return {};
    }
}

QString HistoryViewModel::Details::text() const
{
    // e.g. "2 hours ago · Unknown · Polish", or just two parts when there is no mode.
    QString line = time + QStringLiteral(" · ") + application;
    if (mode)
        line += QStringLiteral(" · ") + *mode;
    return line;
}

HistoryViewModel::HistoryViewModel(Services services, QObject *parent)
    : QObject(parent)
    , m_services(services)
    , m_model(new HistoryListModel(this))
{
    m_timeRefresh.setInterval(timeRefreshMs);
    connect(&m_timeRefresh, &QTimer::timeout, this, &HistoryViewModel::refreshTimes);
    connect(m_services.history, &HistoryStore::itemsChanged, this, [this] {
        filter();
        Q_EMIT changed();
    });
    if (m_services.dictation)
        connect(m_services.dictation, &DictationHUDViewModel::stateChanged, this,
                &HistoryViewModel::updateRetryEnabled);
    // Without a dictation service, Retry stays disabled and no state change ever updates it.
    m_retryEnabled = m_services.dictation && !m_services.dictation->isDictationUnderWay();
    // The model is filled before any view reads it, which also sets the time refresh.
    filter();
}

HistoryViewModel::Content HistoryViewModel::content() const
{
    // An empty store wins over an empty filter result, so a search over no items still shows the
    // no-history state.
    if (m_services.history->items().isEmpty())
        return Content::noHistory;
    return m_model->rowCount() == 0 ? Content::noMatch : Content::list;
}

bool HistoryViewModel::showsSearchBar() const { return !m_services.history->items().isEmpty(); }

bool HistoryViewModel::isClearAllEnabled() const { return !m_services.history->items().isEmpty(); }

void HistoryViewModel::setSearchText(const QString &text)
{
    // Equal text returns without emitting. refresh writing the field back therefore causes no
    // second filter.
    if (text == m_searchText)
        return;
    m_searchText = text;
    filter();
    Q_EMIT changed();
}

bool HistoryViewModel::matches(const HistoryItem &item, const QString &query)
{
    if (query.isEmpty())
        return true;
    // Case-insensitive substring match on the text, application name, mode name, persona name or
    // any knowledge card name; an empty query matches everything.
    const auto contains = [&query](const QString &field) { return field.contains(query, Qt::CaseInsensitive); };
    if (contains(item.text))
        return true;
    if (item.sourceAppName && contains(*item.sourceAppName))
        return true;
    if (const std::optional<QString> mode = item.rewriteModeDisplayName(); mode && contains(*mode))
        return true;
    if (item.personaName && contains(*item.personaName))
        return true;
    return item.knowledgeCardNames
        && std::any_of(item.knowledgeCardNames->cbegin(), item.knowledgeCardNames->cend(), contains);
}

void HistoryViewModel::setExpanded(const QUuid &id, bool expanded)
{
    // A repeated request emits nothing, so rows never animate for a no-op.
    if (expanded == isExpanded(id))
        return;
    if (expanded)
        m_expandedItemIds.insert(id);
    else
        m_expandedItemIds.remove(id);
    Q_EMIT expansionChanged(id, expanded);
}

void HistoryViewModel::copyToClipboard(const HistoryItem &item)
{
    m_services.pasteboard->write({{QStringLiteral("text/plain"), item.text.toUtf8()}}, Pasteboard::WriteKind::userCopy);
    m_services.toasts->show(QStringLiteral("Copied to clipboard"), {}, toastSeconds);
}

bool HistoryViewModel::offersRetry(const HistoryItem &item) const
{
    // Offered only with a dictation service and a failed item that names a recording.
    if (!m_services.dictation || !item.transcriptionFailed || !item.recordingFile)
        return false;
    // Only where there is something to retry: a recording named but gone (removed, never written
    // whole) would only fail again.
    const QFileInfo file(QDir(m_services.history->recordingsFolderPath()).filePath(*item.recordingFile));
    return file.isFile() && !file.isSymLink() && file.size() > 0;
}

bool HistoryViewModel::isRetryEnabled() const { return m_retryEnabled; }

void HistoryViewModel::updateRetryEnabled()
{
    // Reached only through the connection made when a dictation service exists, so the pointer is
    // set here.
    const bool enabled = !m_services.dictation->isDictationUnderWay();
    if (enabled == m_retryEnabled)
        return;
    m_retryEnabled = enabled;
    Q_EMIT retryEnabledChanged();
}

void HistoryViewModel::retry(const HistoryItem &item)
{
    // A row offered it while the recording was there: one gone since is told below.
    if (!m_services.dictation || !item.transcriptionFailed || !item.recordingFile || !m_retryEnabled)
        return;
    const std::optional<QByteArray> recording = m_services.history->recording(item.id);
    const std::optional<QList<float>> samples = recording ? recordedSamples(*recording) : std::nullopt;
    if (!samples || samples->isEmpty()) {
        debugLog("📜 History: the recording of a failed dictation can't be read");
        m_services.toasts->show(QStringLiteral("Couldn't read the recording"), {}, toastSeconds);
        return;
    }
    // A refused retry shows nothing; the dictation panel is brought forward only when the retry
    // starts.
    if (!m_services.dictation->retryRecording(*samples, item))
        return;
    if (m_services.showDictation)
        m_services.showDictation();
}

void HistoryViewModel::requestClearAll()
{
    m_showingClearConfirmation = true;
    Q_EMIT changed();
}

void HistoryViewModel::cancelClearAll()
{
    if (!m_showingClearConfirmation)
        return;
    m_showingClearConfirmation = false;
    Q_EMIT changed();
}

void HistoryViewModel::confirmClearAll()
{
    // The confirmation closes whether or not the clear succeeds; a failure becomes the error alert
    // instead.
    m_showingClearConfirmation = false;
    QString reason;
    if (!m_services.history->clearAll(&reason)) {
        m_clearError = QStringLiteral("Couldn't clear the history: ") + reason;
        Q_EMIT changed();
        return;
    }
    // The query is emptied so items recorded after the clear are not hidden by the old search.
    m_searchText.clear();
    filter();
    Q_EMIT changed();
}

void HistoryViewModel::dismissClearError()
{
    if (!m_clearError)
        return;
    m_clearError.reset();
    Q_EMIT changed();
}

// Whitespace runs, including line breaks, collapse to single spaces, and the ends are trimmed.
QString HistoryViewModel::previewText(const QString &text) { return text.simplified(); }

QString HistoryViewModel::previewText(const HistoryItem &item)
{
    return isPreviewQuoted(item) ? previewText(item.text) : endingText(item);
}

bool HistoryViewModel::isPreviewQuoted(const HistoryItem &item)
{
    // A successful item is always quoted, even when empty. A failed one is quoted only if text
    // survives simplification; otherwise its ending is shown.
    return !item.transcriptionFailed || !previewText(item.text).isEmpty();
}

QString HistoryViewModel::applicationName(const HistoryItem &item)
{
    // Falls back from the app's name to its bundle identifier, then to "Unknown".
    if (item.sourceAppName)
        return *item.sourceAppName;
    if (item.sourceAppBundleId)
        return *item.sourceAppBundleId;
    return QStringLiteral("Unknown");
}

HistoryViewModel::Details HistoryViewModel::details(const HistoryItem &item) const
{
    // A failed dictation may hold no text at all: the line says what became of it.
    return {relativeTimeText(item.timestamp, m_services.clock->now()), applicationName(item),
            item.transcriptionFailed ? std::optional(endingText(item)) : item.rewriteModeDisplayName()};
}

std::optional<QList<HistoryViewModel::Tag>> HistoryViewModel::tags(const HistoryItem &item)
{
    // nullopt when none of the three fields is set. A mode without a display name can still yield
    // an empty list.
    if (!item.rewriteMode && !item.personaName && !item.knowledgeCardNames)
        return std::nullopt;
    QList<Tag> tags;
    if (const std::optional<QString> mode = item.rewriteModeDisplayName())
        tags.append({*mode, QStringLiteral("slider.horizontal.3")});
    if (item.personaName)
        tags.append({*item.personaName, QStringLiteral("person.circle")});
    for (const QString &card : item.knowledgeCardNames.value_or(QStringList()))
        tags.append({card, QStringLiteral("lightbulb")});
    return tags;
}

void HistoryViewModel::setShown(bool shown)
{
    m_shown = shown;
    // Hiding stops the timer; showing restarts it and refreshes stale times right away.
    updateTimeRefresh();
}

void HistoryViewModel::refreshTimes() { Q_EMIT timesChanged(); }

void HistoryViewModel::filter()
{
    const QList<HistoryItem> &items = m_services.history->items();
    if (m_searchText.isEmpty()) {
        m_model->setItems(items);
    } else {
        QList<HistoryItem> matching;
        for (const HistoryItem &item : items) {
            if (matches(item, m_searchText))
                matching.append(item);
        }
        m_model->setItems(matching);
    }
    updateTimeRefresh();
}

void HistoryViewModel::updateTimeRefresh()
{
    // The timer runs only while shown with a non-empty list; it starts or stops only when that
    // wish changes.
    const bool wanted = m_shown && content() == Content::list;
    if (wanted == m_timeRefresh.isActive())
        return;
    if (wanted) {
        // The times may have gone stale while hidden.
        m_timeRefresh.start();
        refreshTimes();
    } else {
        m_timeRefresh.stop();
    }
}

} // namespace quill
