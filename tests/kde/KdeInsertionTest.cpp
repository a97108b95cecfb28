// Text into a native Wayland GTK field under Plasma 5.27's kwin, through its own RemoteDesktop
// portal backend; the product's output stack as the application builds it on a Wayland session.
// kwin hands our X clipboard to Wayland clients only while an XWayland window has the focus, so the
// paste chord into a native window would paste whatever the user last copied there: the text is
// typed instead, and the user's clipboard is never pasted.
#include "KdeDesktop.h"

#include "desktop/StreamingTextOutputManager.h"
#include "desktop/TextOutputManager.h"
#include "platform/AccessibilityClient.h"
#include "platform/KeyValueStore.h"
#include "platform/linux/context/ContextHelperProcess.h"
#include "platform/linux/portal/RemoteDesktopKeySender.h"
#include "platform/linux/portal/WaylandSessionDesktop.h"
#include "platform/linux/x11/ClipboardPasteboard.h"
#include "platform/linux/x11/X11Connection.h"
#include "platform/linux/x11/XTestKeySender.h"
#include "platform/linux/xdg/DesktopEntryIndex.h"
#include "support/FakeDesktop.h"
#include "support/NativeWaylandField.h"
#include "support/TaskRunner.h"

#include <QDBusMessage>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QTest>

#include <cstdio>
#include <memory>

using namespace std::chrono_literals;

namespace quill::test {
namespace {

const QString usersClip = QStringLiteral("OLD USER CLIP");

class KdeInsertionTest : public KdeDesktopTest
{
protected:
    void SetUp() override
    {
        KdeDesktopTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(m_field.start(kwin().environment(), QStringLiteral(QUILL_WAYLAND_TEXT_FIELD)))
            << "the native field never showed" << components();
        m_x11 = std::make_unique<X11Connection>();
        m_pasteboard = std::make_unique<ClipboardPasteboard>(m_x11.get());
        m_xtest = std::make_unique<XTestKeySender>(*m_x11);
        // As the application makes it on this session (the accessibility side is never started:
        // the target is given); what the keys can do is read from the session.
        m_session = std::make_unique<WaylandSessionDesktop>(m_workspace, *m_xtest, m_accessibility, m_entries,
                                                            m_settings, true, bus());
        m_router = &m_session->keySender();
        m_target = RunningApplication {0, m_field.processId(), QStringLiteral("org.quillbend.WaylandField"),
                                       QStringLiteral("Wayland Field")};
        m_workspace.front = m_target;
        m_output = std::make_unique<TextOutputManager>(*m_pasteboard, *m_router, m_permissions, m_workspace);
    }

    void TearDown() override
    {
        m_output.reset();
        m_session.reset();
        KdeDesktopTest::TearDown();
    }

    // The user copied in the native window: the Wayland clipboard holds it, as seen from Wayland.
    void copyInTheNativeWindow(const QString &text)
    {
        ASSERT_TRUE(QTest::qWaitFor([&] { return m_field.hasFocus(); }, 30000))
            << "the native field never took the focus" << components();
        ASSERT_TRUE(m_field.copy(text)) << components();
        ASSERT_EQ(m_field.clipboard(), text) << components();
    }

    QString history() { return m_field.history().join(QLatin1Char('|')); }

    // Switches kwin's keyboard layout as Plasma's keyboard settings do (their file, then their
    // signal); true once XWayland's keyboard has the new layout's keys.
    bool useLayout(const QString &layout)
    {
        QFile file(QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
                       .filePath(QStringLiteral("kxkbrc")));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        file.write("[Layout]\nLayoutList=" + layout.toUtf8() + "\nUse=true\n");
        file.close();
        bus().send(QDBusMessage::createSignal(QStringLiteral("/Layouts"), QStringLiteral("org.kde.keyboard"),
                                              QStringLiteral("reloadConfig")));
        // ü has a key on the German layout only.
        constexpr int udiaeresis = 0xfc;
        return QTest::qWaitFor([&] { return m_xtest->hasKeyFor(udiaeresis) == (layout == u"de"); }, 20000);
    }

    NativeWaylandField m_field;
    InMemoryKeyValueStore m_settings;
    std::unique_ptr<X11Connection> m_x11;
    std::unique_ptr<ClipboardPasteboard> m_pasteboard;
    std::unique_ptr<XTestKeySender> m_xtest;
    FakeWorkspace m_workspace;
    ContextHelperProcess m_accessibility {QStringLiteral("/nonexistent/context-helper")};
    DesktopEntryIndex m_entries;
    std::unique_ptr<WaylandSessionDesktop> m_session;
    KeySender *m_router = nullptr;
    FakePermissions m_permissions;
    RunningApplication m_target;
    std::unique_ptr<TextOutputManager> m_output;
};

// The ground the insertion stands on: with a native window in front, kwin leaves our X clipboard
// on X, and the window pastes what its user copied.
TEST_F(KdeInsertionTest, ANativeWindowPastesTheUsersClipboardNotOurs)
{
    copyInTheNativeWindow(usersClip);
    m_pasteboard->write({{QStringLiteral("text/plain"), QByteArray("FROM X")}}, Pasteboard::WriteKind::own);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return m_pasteboard->holds({{QStringLiteral("text/plain"), "FROM X"}});
        },
        10000));
    m_field.paste();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !m_field.text().isEmpty(); }, 20000)) << components();
    EXPECT_EQ(m_field.text(), usersClip) << components();
}

// Every sample is followed by a character that surely types: once it is there, whatever of the
// sample was going to arrive has. What arrives whole is exactly what the sender, asking the layout,
// says it can type, on the default layout and on one with other keys (dead keys among them).
TEST_F(KdeInsertionTest, TheKeysTypeExactlyWhatTheLayoutHasAKeyFor)
{
    struct Sample
    {
        const char *what;
        QString text;
    };
    const QList<Sample> samples {
        {"lowercase and space", QStringLiteral("abc xyz")},
        {"uppercase", QStringLiteral("ABC Hello")},
        {"digits", QStringLiteral("0123456789")},
        {"ASCII punctuation", QStringLiteral(".,;:!?'\"()[]{}<>@#$%&*-_=+/\\|~")},
        {"circumflex and grave", QStringLiteral("^`")},
        {"German letters", QStringLiteral("\u00fc\u00df\u00c4")},
        {"acute accent", QStringLiteral("\u00e9")},
        {"ellipsis", QStringLiteral("\u2026")},
        {"dashes and quotes", QStringLiteral("\u2014\u201c\u201d")},
        {"other scripts", QStringLiteral("\u03a9\u0436\u4e2d")},
        {"emoji", QStringLiteral("\U0001f389\U0001f44d")},
    };
    const QString sentinel = QStringLiteral("#");
    // The keys as the application has them say what can be typed; a sender of our own types anything.
    RemoteDesktopKeySender typeAnything(bus(), m_settings);
    const KeySender &judge = *m_router;
    typeAnything.setTypeableKeysyms([](int) { return true; });
    // The keyboard's first start can drop its first keys on a loaded machine (nothing tells when it is
    // ready): that is not what is measured here, so the samples go to a keyboard that has typed.
    ASSERT_TRUE(useLayout(QStringLiteral("us"))) << components();
    bool warm = false;
    for (int attempt = 0; attempt < 3 && !warm; ++attempt) {
        m_field.clear();
        ASSERT_TRUE(QTest::qWaitFor([&] { return m_field.text().isEmpty(); }, 20000)) << components();
        ASSERT_EQ(runTask(typeAnything.typeInto(m_target, sentinel), 60s), KeySender::ChordOutcome::posted)
            << components();
        warm = QTest::qWaitFor([&] { return m_field.text() == sentinel; }, 20000);
    }
    ASSERT_TRUE(warm) << "the keyboard never typed" << components();
    for (const char *layout : {"us", "de"}) {
        SCOPED_TRACE(layout);
        ASSERT_TRUE(useLayout(QString::fromLatin1(layout))) << components();
        for (const Sample &sample : samples) {
            m_field.clear();
            ASSERT_TRUE(QTest::qWaitFor([&] { return m_field.text().isEmpty(); }, 20000)) << components();
            QElapsedTimer clock;
            clock.start();
            ASSERT_EQ(runTask(typeAnything.typeInto(m_target, sample.text + sentinel), 60s),
                      KeySender::ChordOutcome::posted)
                << sample.what << components();
            ASSERT_TRUE(QTest::qWaitFor([&] { return m_field.text().endsWith(sentinel); }, 20000))
                << sample.what << ": " << qPrintable(m_field.text()) << components();
            const QString arrived = m_field.text().chopped(sentinel.size());
            std::printf("%s layout, %s: %s in %.0f ms (\"%s\")\n", layout, sample.what,
                        arrived == sample.text ? "typed whole" : "NOT typed", clock.nsecsElapsed() / 1e6,
                        qPrintable(arrived));
            EXPECT_EQ(arrived == sample.text, judge.canType(m_target, sample.text))
                << sample.what << ": \"" << qPrintable(arrived) << "\"";
        }
    }
}

TEST_F(KdeInsertionTest, ADictationGoesInOnceAndNeverTheUsersClipboard)
{
    copyInTheNativeWindow(usersClip);
    // What the session says decides: a Plasma session's native windows don't get our clipboard.
    ASSERT_FALSE(m_router->pastesOurClipboard(m_target));
    const QString sentence = QStringLiteral("Hello, World! It's 9:30 (sharp) & \"done\".");
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(withOneRestart([&] { return runTask(m_output->insertText(sentence, m_target), 60s); })) << components();
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_field.text() == sentence; }, 20000))
        << qPrintable(history()) << components();
    std::printf("a sentence of %lld characters into the native field: %.0f ms (the session's start included)\n",
                static_cast<long long>(sentence.size()), clock.nsecsElapsed() / 1e6);
    clock.restart();
    EXPECT_TRUE(runTask(m_output->insertText(QStringLiteral(" Again."), m_target), 60s)) << components();
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_field.text() == sentence + QStringLiteral(" Again."); }, 20000))
        << qPrintable(history()) << components();
    std::printf("the next 7 characters: %.0f ms\n", clock.nsecsElapsed() / 1e6);

    // Text no key of the layout types isn't inserted at all: no chord pastes the user's clipboard.
    ASSERT_TRUE(useLayout(QStringLiteral("us")));
    const QString before = m_field.text();
    EXPECT_FALSE(runTask(m_output->insertText(QStringLiteral("Gr\u00fc\u00dfe"), m_target), 60s));
    m_field.clear();
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_field.text().isEmpty(); }, 20000)) << components();
    for (const QString &text : m_field.history())
        EXPECT_FALSE(text.contains(usersClip)) << qPrintable(history());
    // Each text the field held grew from the one before it, by a keystroke: nothing came twice.
    for (qsizetype i = 1; i + 1 < m_field.history().size(); ++i)
        EXPECT_EQ(m_field.history().at(i).size(), m_field.history().at(i - 1).size() + 1) << qPrintable(history());
    EXPECT_EQ(m_field.history().at(m_field.history().size() - 2), before);
    // The user's clipboard stays theirs, on both sides.
    EXPECT_EQ(m_field.clipboard(), usersClip);
    EXPECT_FALSE(m_output->isBackupHeld());
}

TEST_F(KdeInsertionTest, StreamedBurstsAreTypedInOrder)
{
    copyInTheNativeWindow(usersClip);
    NullAccessibilityClient accessibility;
    auto streaming
        = std::make_shared<StreamingTextOutputManager>(m_target, std::nullopt, *m_output, accessibility, m_workspace);
    streaming->start();
    const QStringList bursts {QStringLiteral("One"), QStringLiteral(" two,"), QStringLiteral(" three.")};
    for (const QString &burst : bursts) {
        const QString before = m_field.text();
        streaming->append(burst);
        ASSERT_TRUE(QTest::qWaitFor([&] { return m_field.text() == before + burst; }, 30000))
            << qPrintable(history()) << components();
    }
    runTask(streaming->finish(), 30s);
    EXPECT_EQ(m_field.text(), QStringLiteral("One two, three."));
    for (const QString &text : m_field.history())
        EXPECT_FALSE(text.contains(usersClip)) << qPrintable(history());
    EXPECT_EQ(m_field.clipboard(), usersClip);
}

} // namespace
} // namespace quill::test
