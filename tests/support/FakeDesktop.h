// Fakes of the desktop's platform interfaces: clipboard, synthetic keys, windows, permissions and
// accessibility. Each can note what happens to it, with the time, in a shared journal, so a test
// sees the order and spacing of steps across them.
#pragma once

#include "platform/AccessibilityClient.h"
#include "platform/KeySender.h"
#include "platform/Pasteboard.h"
#include "platform/Permissions.h"
#include "platform/TextRecognizer.h"
#include "platform/WindowCapture.h"
#include "platform/Workspace.h"

#include <QCoroFuture>
#include <QCoroTimer>
#include <QElapsedTimer>
#include <QFuture>
#include <QList>
#include <QPointer>
#include <QPromise>
#include <QString>
#include <QTimer>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace quill::test {

class FakeJournal
{
public:
    struct Entry
    {
        QString what;
        qint64 atMs;
    };

    FakeJournal() { m_clock.start(); }
    void note(const QString &what) { m_entries.append({what, m_clock.elapsed()}); }
    const QList<Entry> &entries() const { return m_entries; }
    QStringList whats() const
    {
        QStringList result;
        for (const Entry &entry : m_entries)
            result.append(entry.what);
        return result;
    }
    // When the first entry starting with the prefix was noted; -1 when none was.
    qint64 timeOf(const QString &prefix, int occurrence = 0) const
    {
        for (const Entry &entry : m_entries) {
            if (entry.what.startsWith(prefix) && occurrence-- == 0)
                return entry.atMs;
        }
        return -1;
    }
    void clear() { m_entries.clear(); }

private:
    QElapsedTimer m_clock;
    QList<Entry> m_entries;
};

class FakePasteboard final : public Pasteboard
{
public:
    explicit FakePasteboard(FakeJournal *journal = nullptr)
        : m_journal(journal)
    {
    }

    qint64 changeCount() override { return m_changeCount; }
    bool lastChangeIsOurs() override { return m_lastIsOurs; }
    WriteKind lastOwnWriteKind() override { return m_lastKind; }
    QStringList types() override
    {
        ++reads;
        return m_hung ? QStringList() : m_item.keys();
    }
    QByteArray data(const QString &type) override { return m_hung ? QByteArray() : m_item.value(type); }
    QByteArray data(const QString &type, std::chrono::milliseconds within) override
    {
        budgets.append(within);
        if (emptyAnswers.value(type) > 0) {
            --emptyAnswers[type];
            return QByteArray("");
        }
        return unsentTypes.contains(type) ? QByteArray() : data(type);
    }
    QCoro::Task<TypesRead> readTypes(std::chrono::milliseconds within,
                                     Selection selection = Selection::clipboard) override
    {
        Q_UNUSED(within);
        if (selection == Selection::primary) {
            const QStringList offered = primaryOurs ? primarySelection.keys() : userPrimary.keys();
            co_return TypesRead {offered, offered.isEmpty() ? ReadEnd::noOwner : ReadEnd::answered, {}};
        }
        ++backupReads;
        // May be gone when the owner answers, as at quit.
        QPointer<FakePasteboard> self(this);
        while (self && readsHeld)
            co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        if (!self)
            co_return TypesRead {{}, ReadEnd::stopped, {}};
        const QStringList offered = types();
        co_return TypesRead {offered,
                             m_hung                  ? ReadEnd::noAnswer
                                 : offered.isEmpty() ? ReadEnd::noOwner
                                                     : ReadEnd::answered,
                             QStringLiteral("fake owner")};
    }
    QCoro::Task<DataRead> readData(QString type, std::chrono::milliseconds within, qsizetype maxBytes,
                                   Selection selection = Selection::clipboard) override
    {
        if (selection == Selection::primary) {
            const Item &served = primaryOurs ? primarySelection : userPrimary;
            if (served.isEmpty())
                co_return DataRead {{}, ReadEnd::noOwner};
            co_return DataRead {served.value(type, QByteArray("")), ReadEnd::answered};
        }
        QPointer<FakePasteboard> self(this);
        while (self && readsHeld)
            co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        if (!self)
            co_return DataRead {{}, ReadEnd::stopped};
        if (m_hung || unsentTypes.contains(type)) {
            budgets.append(within);
            co_return DataRead {{}, ReadEnd::noAnswer};
        }
        if (refusedTypes.contains(type))
            co_return DataRead {{}, ReadEnd::refused};
        QByteArray bytes = data(type, within);
        if (bytes.size() > maxBytes)
            co_return DataRead {{}, ReadEnd::tooLarge};
        if (bytes.isNull())
            bytes = QByteArray("");
        co_return DataRead {bytes, ReadEnd::answered};
    }
    bool ownsWith(const Item &item, Selection selection = Selection::clipboard) override
    {
        if (selection == Selection::primary)
            return primaryOurs && primarySelection == item;
        // The owner's program takes the clipboard back at once (its copy bore a later time).
        if (ownerKeepsClipboard) {
            userCopies(m_userItem);
            return false;
        }
        return holds(item);
    }
    Claim claim(Selection selection = Selection::clipboard) override
    {
        if (selection == Selection::primary)
            return {primaryOurs ? ourWindow : userWindow, 0, quint64(m_primaryChanges), primaryOurs};
        const quint64 owner = m_lastIsOurs ? ourWindow
            : m_managerTookOver            ? managerWindow
            : m_item.isEmpty()             ? 0
                                           : userWindow;
        return {owner, 0, quint64(m_changeCount), m_lastIsOurs};
    }
    void write(const Item &item, WriteKind kind, Selection selection = Selection::clipboard) override
    {
        if (selection == Selection::primary) {
            // An empty write withdraws only our own offer.
            if (item.isEmpty() && !primaryOurs)
                return;
            primarySelection = item;
            primaryOurs = !item.isEmpty();
            ++m_primaryChanges;
            if (m_journal)
                m_journal->note(
                    (kind == WriteKind::own ? QStringLiteral("primary ") : QStringLiteral("primary restore "))
                    + QString::fromUtf8(item.value(QStringLiteral("text/plain"))));
            return;
        }
        m_fetches = 0;
        m_readers.clear();
        m_item = item;
        ++m_changeCount;
        m_lastIsOurs = kind != WriteKind::userCopy;
        m_lastKind = kind;
        writes.append({item, kind});
        if (afterWrite)
            afterWrite(item, kind);
        if (m_journal)
            m_journal->note(kind == WriteKind::own
                                ? QStringLiteral("write ") + QString::fromUtf8(item.value(QStringLiteral("text/plain")))
                                : kind == WriteKind::restore ? QStringLiteral("restore")
                                                             : QStringLiteral("user copy"));
        notifyChange();
    }
    qint64 ownerProcess(Selection selection = Selection::clipboard) override
    {
        return processOfWindow.value(claim(selection).owner, 0);
    }
    bool holds(const Item &item) override
    {
        if (m_managerTookOver)
            return item.value(QStringLiteral("text/plain")) == m_item.value(QStringLiteral("text/plain"));
        return m_lastIsOurs && m_item == item;
    }

    // Another program copies.
    void userCopies(const Item &item)
    {
        m_item = item;
        m_userItem = item;
        ++m_changeCount;
        m_lastIsOurs = false;
        m_managerTookOver = false;
        if (m_journal)
            m_journal->note(QStringLiteral("user copies"));
        notifyChange();
    }
    // Another program takes the primary selection (the user selects text there).
    void userSelects(const Item &item)
    {
        userPrimary = item;
        primaryOurs = false;
        primarySelection.clear();
        ++m_primaryChanges;
    }
    // A reader (the application pasted into) fetches the text on offer.
    void fetch() { fetchAs(targetReader ? targetReader->client : 0); }
    // Another reader (a clipboard manager) fetches the text on offer.
    void fetchAs(quint64 reader)
    {
        fetchedTexts.append(m_item.value(QStringLiteral("text/plain")));
        fetchReaders.append(reader);
        if (!m_lastIsOurs || m_lastKind != WriteKind::own)
            return;
        ++m_fetches;
        m_readers.append(reader);
        Q_EMIT ownWriteFetched();
    }
    int ownWriteFetches() override { return m_fetches; }
    QList<quint64> ownWriteReaders() override { return m_readers; }
    std::optional<Reader> readerOf(const RunningApplication &) override { return targetReader; }
    bool reportsEveryChange() override { return reportsChanges; }

    // A clipboard manager takes ownership, offering the same text: it fetched it first.
    void managerTakesOver(bool fetchAsTarget = true)
    {
        if (fetchAsTarget)
            fetch();
        else
            fetchAs(managerWindow);
        const QByteArray text = m_item.value(QStringLiteral("text/plain"));
        m_item = {{QStringLiteral("text/plain"), managerServes ? managerServes(text) : text}};
        ++m_changeCount;
        m_lastIsOurs = false;
        m_managerTookOver = true;
        notifyChange();
    }
    // The owner stops answering: nothing can be read.
    void setHung(bool hung) { m_hung = hung; }
    const Item &contents() const { return m_item; }

    // What a clipboard manager makes of the text it takes over (absent: the same bytes).
    std::function<QByteArray(const QByteArray &)> managerServes;
    // Runs after each write of ours to the clipboard (a manager or a guard reacting to it).
    std::function<void(const Item &, WriteKind)> afterWrite;
    // What the primary selection serves now, ours or another program's.
    Item servedPrimary() const { return primaryOurs ? primarySelection : userPrimary; }
    // Whether every change reaches the listener, as on X with XFixes.
    bool reportsChanges = false;
    QList<std::pair<Item, WriteKind>> writes;
    // What we serve as the primary selection (our offer, or a selection given back); empty when
    // none stands. Another program's selection, served while primaryOurs is unset.
    Item primarySelection;
    Item userPrimary;
    bool primaryOurs = false;
    // The windows of the clipboard's owners, as claim() names them, and their programs.
    static constexpr quint64 ourWindow = 1;
    static constexpr quint64 userWindow = 2;
    static constexpr quint64 managerWindow = 3;
    QMap<quint64, qint64> processOfWindow {{ourWindow, 100}, {userWindow, 200}, {managerWindow, 300}};
    int reads = 0;
    // A slow owner: while set, a backup's reads wait. How many backups began reading.
    bool readsHeld = false;
    int backupReads = 0;
    // Types listed but never sent (no answer in time), types listed but refused, and the time each
    // data read was given.
    QStringList unsentTypes;
    QStringList refusedTypes;
    QList<std::chrono::milliseconds> budgets;
    // Types whose next reads (this many) come back empty, as a busy bridge between clipboards answers.
    QMap<QString, int> emptyAnswers;
    // The text each fetch got, and who fetched it.
    QList<QByteArray> fetchedTexts;
    QList<quint64> fetchReaders;
    // The user's program takes the clipboard back from each of our writes.
    bool ownerKeepsClipboard = false;
    // Who fetches for the application pasted into (fetch()); absent: fetches aren't told apart.
    std::optional<Reader> targetReader;

private:
    FakeJournal *m_journal;
    Item m_item;
    Item m_userItem;
    qint64 m_changeCount = 0;
    qint64 m_primaryChanges = 0;
    bool m_lastIsOurs = false;
    bool m_managerTookOver = false;
    bool m_hung = false;
    int m_fetches = 0;
    QList<quint64> m_readers;
    WriteKind m_lastKind = WriteKind::own;
};

class FakeKeySender final : public KeySender
{
public:
    explicit FakeKeySender(FakeJournal *journal = nullptr)
        : m_journal(journal)
    {
    }

    bool sendPaste(PasteChord chord = PasteChord::controlV) override
    {
        beforeChord();
        ++pastes;
        chords.append(chord);
        if (m_journal)
            m_journal->note(QStringLiteral("paste"));
        if (onPaste)
            onPaste();
        if (chordsToLose > 0) {
            --chordsToLose;
            return works;
        }
        if (works && reader && fetchDelay) {
            FakePasteboard *pasteboard = reader;
            QTimer::singleShot(*fetchDelay, Qt::PreciseTimer, reader, [pasteboard] { pasteboard->fetch(); });
        }
        return works;
    }
    bool sendBackspaces(int count) override
    {
        if (count <= 0)
            return false;
        beforeChord();
        backspaces += count;
        if (m_journal)
            m_journal->note(QStringLiteral("backspace ") + QString::number(count));
        return works;
    }

    bool canLoseChords(const std::optional<RunningApplication> &) const override { return losesChords; }
    bool pastesOurClipboard(const std::optional<RunningApplication> &) const override { return pastesClipboard; }
    bool canType(const std::optional<RunningApplication> &, const QString &text) const override
    {
        return typeable && typeable(text);
    }
    QCoro::Task<ChordOutcome> typeInto(std::optional<RunningApplication>, QString text) override
    {
        typed.append(text);
        if (m_journal)
            m_journal->note(QStringLiteral("type ") + text);
        co_return typeOutcome;
    }
    QCoro::Task<ChordOutcome> pasteInto(std::optional<RunningApplication> target, PasteChord chord,
                                        Check check) override
    {
        // The user's keys still held: the chord waits for them, as XTest's does.
        if (heldKeysWait) {
            if (whileKeysHeld)
                whileKeysHeld();
            co_await QCoro::sleepFor(*heldKeysWait);
        }
        co_return co_await KeySender::pasteInto(std::move(target), chord, std::move(check));
    }
    QCoro::Task<Typing> typeTextInto(std::optional<RunningApplication> target, QString text, Check check) override
    {
        if (heldKeysWait) {
            if (whileKeysHeld)
                whileKeysHeld();
            co_await QCoro::sleepFor(*heldKeysWait);
        }
        if (typingRunGap) {
            // In two runs, a pause between them, as XTest types long text; the check before each.
            const QString first = text.left(text.size() / 2);
            if (check) {
                if (const Typing::Stop stop = check(); stop != Typing::Stop::none)
                    co_return Typing {ChordOutcome::failed, 0, stop};
            }
            co_await typeInto(target, first);
            co_await QCoro::sleepFor(*typingRunGap);
            if (check) {
                if (const Typing::Stop stop = check(); stop != Typing::Stop::none)
                    co_return Typing {ChordOutcome::failed, first.size(), stop};
            }
            co_await typeInto(target, text.mid(first.size()));
            co_return Typing {typeOutcome, text.size(), Typing::Stop::none};
        }
        if (!typingStop)
            co_return co_await KeySender::typeTextInto(std::move(target), std::move(text), std::move(check));
        // Only the beginning goes in.
        const Typing stopped = *typingStop;
        co_await typeInto(std::move(target), text.left(stopped.typed));
        co_return stopped;
    }

    int pastes = 0;
    QList<PasteChord> chords;
    int backspaces = 0;
    bool works = true;
    // A route that can lose chords (a desktop portal's), and how many of the next chords it loses:
    // posted, but never reaching the reader.
    bool losesChords = false;
    int chordsToLose = 0;
    // Runs at each chord.
    std::function<void()> onPaste;
    // The application in front: it fetches this clipboard's text so long after each paste chord
    // (never when absent).
    FakePasteboard *reader = nullptr;
    std::optional<std::chrono::milliseconds> fetchDelay = std::chrono::milliseconds(0);
    // A route whose chord pastes some other clipboard than ours (kwin's to a native window), and
    // what it types there instead.
    bool pastesClipboard = true;
    std::function<bool(const QString &)> typeable;
    // Where set, typing goes in two runs this far apart.
    std::optional<std::chrono::milliseconds> typingRunGap;
    // Where set, a chord or a typing first waits this long for keys the user holds, running
    // whileKeysHeld as the wait begins.
    std::optional<std::chrono::milliseconds> heldKeysWait;
    std::function<void()> whileKeysHeld;
    // Where set, each typing stops as this says.
    std::optional<Typing> typingStop;
    ChordOutcome typeOutcome = ChordOutcome::posted;
    QStringList typed;

private:
    FakeJournal *m_journal;
};

class FakeWorkspace final : public Workspace
{
public:
    explicit FakeWorkspace(FakeJournal *journal = nullptr)
        : m_journal(journal)
    {
    }

    std::optional<RunningApplication> frontmostApplication() override { return front; }
    QString windowTitle(const RunningApplication &application) override { return titles.value(application.window); }
    bool isActive(const RunningApplication &application) override
    {
        return front && front->window == application.window;
    }
    QCoro::Task<bool> activate(RunningApplication application) override
    {
        ++activations;
        if (m_journal)
            m_journal->note(QStringLiteral("activate"));
        if (activationRefused)
            co_return false;
        front = application;
        co_return true;
    }
    bool isTerminated(const RunningApplication &application) override
    {
        return terminated.contains(application.window);
    }
    QRect windowGeometry(const RunningApplication &application) override
    {
        return geometries.value(application.window);
    }
    QString windowClass(const RunningApplication &application) override { return classes.value(application.window); }

    std::optional<RunningApplication> front;
    QHash<quint64, QString> titles;
    QHash<quint64, QRect> geometries;
    QHash<quint64, QString> classes;
    QList<quint64> terminated;
    bool activationRefused = false;
    int activations = 0;

private:
    FakeJournal *m_journal;
};

class FakePermissions final : public Permissions
{
public:
    bool canPostSyntheticInput() override { return syntheticInput; }
    bool isAccessibilityTrusted() override { return syntheticInput; }
    bool isAccessibilityBusEnabled() override { return accessibilityBus; }
    bool isAtSpiEnabled() override { return atSpiEnabled; }
    bool enableAtSpi() override
    {
        ++enableAtSpiCalls;
        atSpiEnabled = true;
        return true;
    }
    // At once, or, while answers are held, when the test answers.
    QCoro::Task<bool> hasMicrophone() override
    {
        ++microphoneQuestions;
        if (!holdMicrophoneAnswers)
            co_return microphone;
        auto answer = std::make_shared<QPromise<bool>>();
        answer->start();
        m_heldMicrophoneAnswers.append(answer);
        // Nothing of this object after the wait: it may be gone by then.
        const std::shared_ptr<int> heard = m_microphoneAnswersHeard;
        const bool present = co_await answer->future();
        ++*heard;
        co_return present;
    }
    bool hasScreenTextConsent() override { return screenTextConsent; }
    void recordScreenTextConsent(bool granted) override { screenTextConsent = granted; }

    // The held questions hear `microphone` now.
    void answerMicrophoneQuestions()
    {
        for (const auto &answer : std::exchange(m_heldMicrophoneAnswers, {})) {
            answer->addResult(microphone);
            answer->finish();
        }
    }
    qsizetype heldMicrophoneQuestions() const { return m_heldMicrophoneAnswers.size(); }
    // Held answers that reached the asker (it has gone on with them by the time this counts them).
    int microphoneAnswersHeard() const { return *m_microphoneAnswersHeard; }

    ~FakePermissions() override
    {
        microphone = false;
        answerMicrophoneQuestions();
    }

    bool syntheticInput = true;
    bool accessibilityBus = false;
    bool atSpiEnabled = false;
    bool microphone = true;
    bool holdMicrophoneAnswers = false;
    int microphoneQuestions = 0;
    bool screenTextConsent = false;
    int enableAtSpiCalls = 0;

private:
    QList<std::shared_ptr<QPromise<bool>>> m_heldMicrophoneAnswers;
    std::shared_ptr<int> m_microphoneAnswersHeard = std::make_shared<int>(0);
};

// An element's text as the accessibility bus would show it; each answer can be scripted.
class FakeAccessibilityClient final : public AccessibilityClient
{
public:
    explicit FakeAccessibilityClient(FakeJournal *journal = nullptr)
        : m_journal(journal)
    {
    }

    QCoro::Task<Replacement> replaceSelection(AccessibilityElement, QString text, bool windowInFront) override
    {
        ++replacements;
        inFrontAtReplacements.append(windowInFront);
        if (m_journal)
            m_journal->note(QStringLiteral("ax ") + text);
        Replacement answer;
        if (!scriptedResults.empty()) {
            answer.result = scriptedResults.front();
            scriptedResults.pop_front();
        } else {
            answer.result = Replacement::Result::replaced;
        }
        if (answer.result == Replacement::Result::replaced) {
            answer.replacedLength = int(selection.toUcs4().size());
            answer.offset = int(content.size());
            content += text;
            selection.clear();
        } else if (answer.result == Replacement::Result::timedOut) {
            lateText += text;
        }
        co_await QCoro::sleepFor(latency);
        co_return answer;
    }
    // Deletes only what is there, unless an answer is scripted.
    QCoro::Task<Deletion> deleteText(AccessibilityElement element, int start, QString text) override
    {
        deletions.append({element, start, text});
        if (m_journal)
            m_journal->note(QStringLiteral("ax delete ") + text);
        Deletion answer = Deletion::changed;
        if (!scriptedDeletions.empty()) {
            answer = scriptedDeletions.front();
            scriptedDeletions.pop_front();
        } else if (start >= 0 && QStringView(content).mid(start, text.size()) == text) {
            answer = Deletion::deleted;
        }
        if (answer == Deletion::deleted)
            content.remove(start, text.size());
        co_return answer;
    }
    QCoro::Task<std::optional<int>> characterCount(AccessibilityElement) override
    {
        if (!hasCharacterCount)
            co_return std::nullopt;
        co_return int(content.toUcs4().size()) + int(selection.toUcs4().size());
    }
    // Answers with `field` after `fieldLatency`, as a real application would: only what the
    // query asked for, nothing of a password field.
    QCoro::Task<std::optional<FieldSnapshot>> focusedField(RunningApplication app, FieldQuery query) override
    {
        fieldQueries.append({app, query});
        const std::optional<FieldSnapshot> answer = fieldNow ? fieldNow() : field;
        co_await QCoro::sleepFor(fieldLatency);
        ++fieldAnswers;
        if (!answer)
            co_return std::nullopt;
        FieldSnapshot snapshot = *answer;
        if (!query.selectedText || snapshot.isPassword())
            snapshot.selectedText.reset();
        if (query.unitsBeforeCaret == 0 || snapshot.isPassword()) {
            snapshot.textBeforeCaret.reset();
            snapshot.value.reset();
        }
        co_return snapshot;
    }

    QString content; // text in the element, outside the selection
    QString selection; // the selection, which the next replacement takes out
    QString lateText; // text of timed-out replacements, which lands later
    bool hasCharacterCount = true;
    std::deque<Replacement::Result> scriptedResults;
    std::chrono::milliseconds latency {0};
    int replacements = 0;
    QList<bool> inFrontAtReplacements; // what each replacement was told of its window

    struct DeleteRequest
    {
        AccessibilityElement element;
        int start = 0;
        QString text;
    };
    QList<DeleteRequest> deletions;
    std::deque<Deletion> scriptedDeletions;

    std::optional<FieldSnapshot> field;
    // Answers in place of `field` when set: a field that changes as keys reach it.
    std::function<std::optional<FieldSnapshot>()> fieldNow;
    std::chrono::milliseconds fieldLatency {0};
    QList<std::pair<RunningApplication, FieldQuery>> fieldQueries;
    int fieldAnswers = 0;

private:
    FakeJournal *m_journal;
};

class FakeWindowCapture final : public WindowCapture
{
public:
    QList<Window> windows(const RunningApplication &app) override
    {
        asked.append(app);
        return byWindow.value(app.window);
    }
    QCoro::Task<std::optional<QImage>> capture(Window window) override
    {
        captured.append(window);
        if (failing)
            co_return std::nullopt;
        QImage image(window.frame.size(), QImage::Format_RGB32);
        image.fill(Qt::white);
        co_return image;
    }

    // The windows of each application, by its top-level window.
    QHash<quint64, QList<Window>> byWindow;
    bool failing = false;
    QList<RunningApplication> asked;
    QList<Window> captured;
};

class FakeTextRecognizer final : public TextRecognizer
{
public:
    QCoro::Task<std::optional<QList<Piece>>> recognize(QImage image) override
    {
        images.append(image.size());
        // A copy: QCoro moves from what co_return names.
        std::optional<QList<Piece>> answer = pieces;
        co_return answer;
    }

    std::optional<QList<Piece>> pieces;
    QList<QSize> images;
};

} // namespace quill::test
