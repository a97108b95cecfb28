// What the History tab of the preferences shows and does, without widgets: the store's items
// filtered by the search as a list model, which of the three contents shows, the rows' texts
// (preview, details line, tags), expansion remembered by id, copying, "Clear All" with its
// confirmation, and the Retry of a failed dictation, which hands its kept recording to the HUD's
// dictation. Times read an injected clock and are refreshed once a minute while the list shows.
// Main thread only; the tab's local state dies with it.
#pragma once

#include "app/preferences/IdentifiedListModel.h"
#include "settings/HistoryItem.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QUuid>

#include <functional>
#include <optional>

namespace quill {

class Clock;
class DictationHUDViewModel;
class HistoryStore;
class Pasteboard;
class ToastPresenter;

// "just now" under a minute (and for a time still to come), then minutes, hours, "yesterday"
// and days ago.
QString relativeTimeText(const QDateTime &time, const QDateTime &now);

// The samples of a recording as History keeps it (the WAV form of WavEncoder: 16-bit PCM, mono,
// 16 kHz); none for any other file.
std::optional<QList<float>> recordedSamples(const QByteArray &wav);

// The items that match the search, in the store's order.
class HistoryListModel final : public IdentifiedListModel<HistoryItem>
{
    Q_OBJECT

public:
    enum Role { IdRole = Qt::UserRole + 1, TextRole };

    explicit HistoryListModel(QObject *parent = nullptr);
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    void setItems(const QList<HistoryItem> &items) { setRows(items); }
};

class HistoryViewModel final : public QObject
{
    Q_OBJECT

public:
    enum class Content { noHistory, noMatch, list };

    struct Services
    {
        HistoryStore *history = nullptr;
        Pasteboard *pasteboard = nullptr;
        ToastPresenter *toasts = nullptr;
        Clock *clock = nullptr;
        // The HUD's dictation, which transcribes a failed entry's recording again; none: no Retry.
        DictationHUDViewModel *dictation = nullptr;
        // Brings the HUD up for a retry that started.
        std::function<void()> showDictation {};
    };

    struct Tag
    {
        QString label;
        QString icon;
        bool operator==(const Tag &) const = default;
    };

    // The line under a row: when, where to, and with which mode.
    struct Details
    {
        QString time;
        QString application;
        std::optional<QString> mode;
        // Joined with middle dots, as shown.
        QString text() const;
    };

    static constexpr int timeRefreshMs = 60'000;
    static constexpr double toastSeconds = 2.0;

    explicit HistoryViewModel(Services services, QObject *parent = nullptr);

    HistoryListModel *model() const { return m_model; }
    Content content() const;
    // With no history there is nothing to search or clear.
    bool showsSearchBar() const;
    bool isClearAllEnabled() const;

    const QString &searchText() const { return m_searchText; }
    // The query as typed: never trimmed or split.
    void setSearchText(const QString &text);
    static bool matches(const HistoryItem &item, const QString &query);

    bool isExpanded(const QUuid &id) const { return m_expandedItemIds.contains(id); }
    void setExpanded(const QUuid &id, bool expanded);
    void toggleExpanded(const QUuid &id) { setExpanded(id, !isExpanded(id)); }

    // The whole text, as the user's own copy, then a toast.
    void copyToClipboard(const HistoryItem &item);

    // A failed dictation whose recording is still there.
    bool offersRetry(const HistoryItem &item) const;
    // Not while a dictation is under way: the HUD is busy with it.
    bool isRetryEnabled() const;
    // The entry's recording transcribed again through the HUD; the result takes the entry's place,
    // a failure leaves it as it is. A recording that can't be read is said in a toast.
    void retry(const HistoryItem &item);

    bool isShowingClearConfirmation() const { return m_showingClearConfirmation; }
    void requestClearAll();
    void cancelClearAll();
    // Empties the history and the search; a save that fails keeps both and raises the alert.
    void confirmClearAll();
    const std::optional<QString> &clearError() const { return m_clearError; }
    void dismissClearError();

    // The row's one-line summary: the whole text on one line, white space runs as one space; the
    // row's width, not a count of characters, decides where it is cut.
    static QString previewText(const QString &text);
    // The preview of an entry: what was said (shown quoted), or for a failed dictation that kept
    // no words, what became of it (shown as it is).
    static QString previewText(const HistoryItem &item);
    static bool isPreviewQuoted(const HistoryItem &item);
    static QString applicationName(const HistoryItem &item);
    Details details(const HistoryItem &item) const;
    // None: no tags row. A present but empty card list still gives the (empty) row.
    static std::optional<QList<Tag>> tags(const HistoryItem &item);

    // Whether the tab is on screen; times are refreshed only while it is and the list shows.
    void setShown(bool shown);
    bool isTimeRefreshRunning() const { return m_timeRefresh.isActive(); }
    // What the minute's timer does.
    void refreshTimes();

Q_SIGNALS:
    // Anything but the list's rows and the times changed.
    void changed();
    void expansionChanged(const QUuid &id, bool expanded);
    void timesChanged();
    void retryEnabledChanged();

private:
    void filter();
    void updateTimeRefresh();
    void updateRetryEnabled();

    Services m_services;
    HistoryListModel *m_model;
    QString m_searchText;
    QSet<QUuid> m_expandedItemIds;
    bool m_showingClearConfirmation = false;
    std::optional<QString> m_clearError;
    bool m_shown = false;
    bool m_retryEnabled = false;
    QTimer m_timeRefresh;
};

} // namespace quill
