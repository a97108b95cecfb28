// The Snippets and History tabs against their budgets: the History search over 50 items of 5,000
// characters for one query (under 1 ms); a keystroke in the History search field with 50 such
// items, filter, list update and repaint (under 16 ms, rows built as they come into view); and a
// toggle of one of 1,000 listed snippets, from the store's change signal to the repainted tab
// (under 16 ms; the store's own save is not the tab's cost). Offscreen, wall time.
#include "app/preferences/history/HistoryView.h"
#include "app/preferences/history/HistoryViewModel.h"
#include "app/preferences/snippets/SnippetsPreferencesView.h"
#include "platform/Clock.h"
#include "platform/KeyValueStore.h"
#include "settings/AppConfigStore.h"
#include "settings/HistoryStore.h"
#include "settings/SnippetStore.h"
#include "support/FakeDesktop.h"
#include "support/FakeToastPresenter.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLineEdit>
#include <QRandomGenerator>
#include <QScrollArea>
#include <QTemporaryDir>

namespace {

using namespace quill;

// Words of a dictation, 5,000 characters, with its number among them.
QString dictation(int number)
{
    static const QStringList words {
        QStringLiteral("meeting"),    QStringLiteral("quarterly"), QStringLiteral("numbers"),
        QStringLiteral("deployment"), QStringLiteral("region"),    QStringLiteral("the"),
        QStringLiteral("and"),        QStringLiteral("review"),    QStringLiteral("tomorrow"),
        QStringLiteral("customer"),   QStringLiteral("Ünïcode"),   QStringLiteral("release")};
    QRandomGenerator random(quint32(number + 1));
    QString text = QStringLiteral("item %1 ").arg(number);
    while (text.size() < 5000)
        text += words.at(random.bounded(int(words.size()))) + QLatin1Char(' ');
    text.truncate(5000);
    return text;
}

struct History
{
    History()
    {
        for (int i = 49; i >= 0; --i)
            store.add(dictation(i), QStringLiteral("org.example.editor"), QStringLiteral("Editor"),
                      QStringLiteral("polish"), QStringLiteral("Ada"),
                      QStringList {QStringLiteral("Glossary"), QStringLiteral("Team")});
    }

    QTemporaryDir folder;
    ManualClock clock;
    HistoryStore store {folder.path(), clock};
    test::FakePasteboard pasteboard;
    test::FakeToastPresenter toasts;
};

void BM_HistorySearchOneQuery(benchmark::State &state)
{
    History history;
    const QList<HistoryItem> &items = history.store.items();
    // Found nowhere: every searched field of every item is read.
    const QString query = QStringLiteral("zebra");
    for (auto _ : state) {
        int found = 0;
        for (const HistoryItem &item : items)
            found += HistoryViewModel::matches(item, query) ? 1 : 0;
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_HistorySearchOneQuery)->Unit(benchmark::kMicrosecond);

void BM_HistoryKeystroke(benchmark::State &state)
{
    History history;
    HistoryView view({&history.store, &history.pasteboard, &history.toasts, &history.clock});
    view.resize(660, 430);
    view.show();
    QApplication::processEvents();
    // One character more or less: all 50 items, then the 11 numbered 1 and 10 to 19.
    const QString queries[] = {QStringLiteral("item "), QStringLiteral("item 1")};
    int next = 0;
    for (auto _ : state) {
        view.searchField()->setText(queries[next]);
        next = 1 - next;
        QApplication::processEvents();
        view.repaint();
    }
}
BENCHMARK(BM_HistoryKeystroke)->Unit(benchmark::kMillisecond);

struct Snippets
{
    Snippets()
    {
        QList<Snippet> list;
        const QDateTime now = clock.now();
        for (int i = 0; i < 1000; ++i)
            list.append(Snippet {QUuid::createUuid(), QStringLiteral("trigger %1").arg(i),
                                 QStringLiteral("The text that replaces trigger %1,\nover two lines.").arg(i), true,
                                 now, now});
        store.setSnippets(list);
    }

    QTemporaryDir folder;
    ManualClock clock;
    InMemoryKeyValueStore defaults;
    AppConfigStore config {defaults};
    SnippetStore store {folder.path(), clock};
    test::FakeToastPresenter toasts;
};

void BM_SnippetsTabOpenWith1000(benchmark::State &state)
{
    Snippets snippets;
    for (auto _ : state) {
        QScrollArea frame;
        frame.setWidgetResizable(true);
        frame.setWidget(
            new SnippetsPreferencesView({&snippets.config, &snippets.store, &snippets.toasts, &snippets.clock}));
        frame.resize(700, 450);
        frame.show();
        QApplication::processEvents();
        frame.repaint();
    }
}
BENCHMARK(BM_SnippetsTabOpenWith1000)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SnippetToggleOf1000(benchmark::State &state)
{
    Snippets snippets;
    QScrollArea frame;
    frame.setWidgetResizable(true);
    frame.setWidget(
        new SnippetsPreferencesView({&snippets.config, &snippets.store, &snippets.toasts, &snippets.clock}));
    frame.resize(700, 450);
    frame.show();
    QApplication::processEvents();
    for (auto _ : state) {
        state.PauseTiming();
        QList<Snippet> list = snippets.store.snippets();
        list[1].isEnabled = !list[1].isEnabled;
        state.ResumeTiming();
        // What setEnabled publishes before its save.
        snippets.store.setSnippets(std::move(list));
        QApplication::processEvents();
        frame.repaint();
    }
}
BENCHMARK(BM_SnippetToggleOf1000)->Unit(benchmark::kMillisecond);

} // namespace
