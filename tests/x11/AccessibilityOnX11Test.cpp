// Reading other applications' fields through the accessibility bus: GTK 3 and Qt text fields
// this test starts, a private session bus with at-spi2-core's bus, and the context helper
// process between them, as the application has it. And our own HUD row as a screen reader reads
// it: its switches' states and the mode list's choice.
#include "AccessibilityBus.h"
#include "SyntheticKeyboard.h"
#include "TextFieldClient.h"
#include "X11DesktopFixture.h"

#include "desktop/ContextCollector.h"
#include "platform/TextRecognizer.h"
#include "platform/WindowCapture.h"
#include "platform/linux/context/AtSpiAccessibilityClient.h"
#include "platform/linux/context/ContextHelperProcess.h"

#include <QElapsedTimer>
#include <QProcess>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

namespace quill::test {
namespace {

using Field = AccessibilityClient::FieldSnapshot;

class AccessibilityOnX11Test : public X11DesktopTest
{
protected:
    void startBus(bool enabled)
    {
        if (!bus.start(enabled))
            GTEST_SKIP() << "no accessibility bus: " << bus.failureReason().toStdString();
        startHelper();
    }

    // The helper, in the test's session as it is now.
    void startHelper()
    {
        helper = std::make_unique<ContextHelperProcess>(QStringLiteral(QUILL_CONTEXT_HELPER));
        helper->start();
        accessibility = std::make_unique<AtSpiAccessibilityClient>(*helper);
        collector = std::make_unique<ContextCollector>(
            ContextCollector::Dependencies {accessibility.get(), &workspace, &permissions, &pasteboard, &capture,
                                            &recognizer, std::chrono::milliseconds(500)});
    }

    // Starts the field and gives it the focus; its application as the workspace describes it.
    RunningApplication open(TextField &field, Toolkit toolkit, const FieldSetup &setup)
    {
        EXPECT_TRUE(field.start(toolkit, setup)) << nameOf(toolkit);
        focus(field);
        return workspace.describe(field.window());
    }

    // Asks until the application shows up on the bus with a focused field (a new application
    // takes a moment to register).
    std::optional<Field> fieldOf(const RunningApplication &app, AccessibilityClient::FieldQuery query = {})
    {
        std::optional<Field> field;
        waitUntil(
            [&] {
                field = runTask(accessibility->focusedField(app, query));
                return field && field->element.has_value();
            },
            std::chrono::seconds(15));
        return field;
    }

    AccessibilityBus bus;
    NullWindowCapture capture;
    NullTextRecognizer recognizer;
    std::unique_ptr<ContextHelperProcess> helper;
    std::unique_ptr<AtSpiAccessibilityClient> accessibility;
    std::unique_ptr<ContextCollector> collector;
};

TEST_F(AccessibilityOnX11Test, TextBeforeTheCaretInEitherToolkitsUnit)
{
    startBus(true);
    // "Dear 😀 Ann" then more: the caret after "Ann" is 10 code points, 11 UTF-16 units in.
    const QString text = QString::fromUtf8("Dear 😀 Ann, more");
    for (const Toolkit toolkit : {Toolkit::gtk, Toolkit::qt}) {
        SCOPED_TRACE(nameOf(toolkit));
        TextField field;
        const RunningApplication app
            = open(field, toolkit, FieldSetup::caretAt(text, toolkit == Toolkit::gtk ? 10 : 11));
        ASSERT_TRUE(fieldOf(app).has_value());
        EXPECT_EQ(runTask(collector->getTextBeforeCursor(app, 100)), QString::fromUtf8("Dear 😀 Ann"));
        // A limit through the middle of the emoji drops it whole; one more unit keeps it.
        EXPECT_EQ(runTask(collector->getTextBeforeCursor(app, 5)), QStringLiteral(" Ann"));
        EXPECT_EQ(runTask(collector->getTextBeforeCursor(app, 6)), QString::fromUtf8("😀 Ann"));
        const std::optional<Field> snapshot = runTask(accessibility->focusedField(app, {}));
        ASSERT_TRUE(snapshot && snapshot->caret);
        EXPECT_EQ(*snapshot->caret, 11) << "in UTF-16 units";

        // What a dictation's start asks of the field, timed through the helper.
        std::vector<qint64> times;
        for (int i = 0; i < 21; ++i) {
            QElapsedTimer timer;
            timer.start();
            runTask(accessibility->focusedField(app, {true, 101}));
            times.push_back(timer.nsecsElapsed() / 1000);
        }
        std::sort(times.begin(), times.end());
        std::printf("%s: field snapshot through the helper, median %.2f ms\n", nameOf(toolkit),
                    double(times[times.size() / 2]) / 1000.0);
    }
}

TEST_F(AccessibilityOnX11Test, SelectionAndTheTextBeforeIt)
{
    startBus(true);
    for (const Toolkit toolkit : {Toolkit::gtk, Toolkit::qt}) {
        SCOPED_TRACE(nameOf(toolkit));
        TextField field;
        const RunningApplication app
            = open(field, toolkit, FieldSetup::selecting(QStringLiteral("select these words"), 7, 12));
        ASSERT_TRUE(fieldOf(app).has_value());
        EXPECT_EQ(runTask(collector->getSelectedText(app)), QStringLiteral("these"));
        EXPECT_EQ(runTask(collector->getTextBeforeCursor(app, 100)), QStringLiteral("select "));
    }
}

TEST_F(AccessibilityOnX11Test, APasswordFieldIsRefused)
{
    startBus(true);
    for (const Toolkit toolkit : {Toolkit::gtk, Toolkit::qt}) {
        SCOPED_TRACE(nameOf(toolkit));
        TextField field;
        const RunningApplication app
            = open(field, toolkit, FieldSetup::selecting(QStringLiteral("hunter2 secret"), 0, 7, true));
        const std::optional<Field> snapshot = fieldOf(app, {true, 100});
        ASSERT_TRUE(snapshot.has_value());
        EXPECT_EQ(snapshot->role, Field::passwordRole);
        EXPECT_FALSE(snapshot->selectedText.has_value());
        EXPECT_FALSE(snapshot->textBeforeCaret.has_value());
        EXPECT_FALSE(snapshot->value.has_value());
        EXPECT_EQ(runTask(collector->getSelectedText(app)), std::nullopt);
        EXPECT_EQ(runTask(collector->getTextBeforeCursor(app, 100)), std::nullopt);
        EXPECT_EQ(runTask(accessibility->replaceSelection(*snapshot->element, QStringLiteral("x"), false)).result,
                  AccessibilityClient::Replacement::Result::refused);
    }
}

TEST_F(AccessibilityOnX11Test, ASelectionIsReplacedAndVerified)
{
    startBus(true);
    const QString replacement = QString::fromUtf8("ünïcode 😀");
    for (const Toolkit toolkit : {Toolkit::gtk, Toolkit::qt}) {
        SCOPED_TRACE(nameOf(toolkit));
        TextField field;
        const RunningApplication app
            = open(field, toolkit, FieldSetup::selecting(QStringLiteral("select these words"), 7, 12));
        const std::optional<Field> snapshot = fieldOf(app);
        ASSERT_TRUE(snapshot && snapshot->element);
        const auto replaced = runTask(accessibility->replaceSelection(*snapshot->element, replacement, false));
        EXPECT_EQ(replaced.result, AccessibilityClient::Replacement::Result::replaced);
        EXPECT_EQ(replaced.replacedLength, 5);
        const QString expected = QStringLiteral("select ") + replacement + QStringLiteral(" words");
        EXPECT_TRUE(field.waitForText(expected)) << qPrintable(field.text());
        // Code points, whatever the toolkit counts in.
        EXPECT_EQ(runTask(accessibility->characterCount(*snapshot->element)), int(expected.toUcs4().size()));
    }
}

TEST_F(AccessibilityOnX11Test, FocusMovesWithinAnApplication)
{
    startBus(true);
    for (const Toolkit toolkit : {Toolkit::gtk, Toolkit::qt}) {
        SCOPED_TRACE(nameOf(toolkit));
        TextField field;
        const RunningApplication app = open(field, toolkit, FieldSetup::caretAt(QStringLiteral("first field"), 11));
        const std::optional<Field> first = fieldOf(app);
        ASSERT_TRUE(first && first->element);
        field.send("next");
        std::optional<Field> second;
        EXPECT_TRUE(waitUntil([&] {
            second = runTask(accessibility->focusedField(app, {false, 100}));
            return second && second->element && second->element != first->element;
        }));
        EXPECT_EQ(runTask(collector->getTextBeforeCursor(app, 100)), std::nullopt) << "the second field is empty";
    }
}

TEST_F(AccessibilityOnX11Test, AStoppedApplicationGivesNothingWithinTheBound)
{
    startBus(true);
    for (const Toolkit toolkit : {Toolkit::gtk, Toolkit::qt}) {
        SCOPED_TRACE(nameOf(toolkit));
        TextField field;
        const RunningApplication app = open(field, toolkit, FieldSetup::caretAt(QStringLiteral("frozen text"), 6));
        ASSERT_TRUE(fieldOf(app).has_value());
        ASSERT_EQ(::kill(pid_t(field.processId()), SIGSTOP), 0);
        QElapsedTimer timer;
        timer.start();
        const std::optional<QString> before = runTask(collector->getTextBeforeCursor(app, 100));
        const qint64 elapsed = timer.elapsed();
        ::kill(pid_t(field.processId()), SIGCONT);
        std::printf("%s: text before the caret of a stopped application: %lld ms\n", nameOf(toolkit),
                    static_cast<long long>(elapsed));
        EXPECT_EQ(before, std::nullopt);
        EXPECT_LE(elapsed, AtSpiAccessibilityClient::requestDeadline.count() + 1000);
        // Once it runs again it answers again.
        EXPECT_TRUE(waitUntil([&] { return runTask(collector->getTextBeforeCursor(app, 100)).has_value(); },
                              std::chrono::seconds(15)));
    }
}

TEST_F(AccessibilityOnX11Test, TheHelperComesBackAfterAKill)
{
    startBus(true);
    TextField field;
    const RunningApplication app
        = open(field, Toolkit::gtk, FieldSetup::selecting(QStringLiteral("select these words"), 7, 12));
    const std::optional<Field> snapshot = fieldOf(app);
    ASSERT_TRUE(snapshot && snapshot->element);
    const qint64 first = helper->processId();
    ASSERT_EQ(::kill(pid_t(first), SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return !helper->isRunning(); }));

    // The element found by the helper that died is still good.
    const auto replaced = runTask(accessibility->replaceSelection(*snapshot->element, QStringLiteral("those"), false));
    EXPECT_EQ(replaced.result, AccessibilityClient::Replacement::Result::replaced);
    EXPECT_TRUE(field.waitForText(QStringLiteral("select those words"))) << qPrintable(field.text());
    EXPECT_NE(helper->processId(), first);
    EXPECT_EQ(runTask(collector->getTextBeforeCursor(app, 100)), QStringLiteral("select those"));
}

// A user's python3-gi entry started in another D-Bus session on the same display, whose
// accessibility bus the display names from then on: GTK joins the bus the display names before
// asking its session, and so does the helper, started in the first session. Words go in and are
// taken back there, as a broken socket's are.
TEST_F(AccessibilityOnX11Test, AFieldOnTheBusTheDisplayNamesIsReadAndTakenBack)
{
    if (!bus.start(true))
        GTEST_SKIP() << "no accessibility bus: " << bus.failureReason().toStdString();
    const QByteArray session = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    AccessibilityBus other;
    if (!other.start(true))
        GTEST_SKIP() << "no second accessibility bus: " << other.failureReason().toStdString();
    LineEditReceiver entry;
    ASSERT_TRUE(entry.X11Client::start(QStringLiteral(QUILL_SYSTEM_PYTHON), {QStringLiteral(QUILL_PYTHON_GTK_ENTRY)}))
        << "python3-gi is not installed";
    qputenv("DBUS_SESSION_BUS_ADDRESS", session);
    startHelper();
    focus(entry);
    const RunningApplication app = workspace.describe(entry.window());

    const std::optional<Field> field = fieldOf(app, {true, 100});
    ASSERT_TRUE(field && field->element) << "the entry is not found on the bus the display names";
    EXPECT_EQ(field->caret, 0);
    const QString typed = QStringLiteral("Please send");
    const AccessibilityClient::Replacement replaced
        = runTask(accessibility->replaceSelection(*field->element, typed, false));
    ASSERT_EQ(replaced.result, AccessibilityClient::Replacement::Result::replaced);
    ASSERT_TRUE(entry.waitForText(typed)) << qPrintable(entry.text());
    EXPECT_EQ(runTask(collector->getTextBeforeCursor(app, 100)), typed);
    ASSERT_EQ(replaced.offset, 0);
    EXPECT_EQ(runTask(accessibility->deleteText(*field->element, 0, typed)), AccessibilityClient::Deletion::deleted);
    EXPECT_TRUE(entry.waitForText(QString())) << qPrintable(entry.text());
}

TEST_F(AccessibilityOnX11Test, EnablingLetsQtApplicationsStartedAfterwardsIn)
{
    startBus(false);
    EXPECT_FALSE(permissions.isAtSpiEnabled());
    TextField before;
    const RunningApplication hidden = open(before, Toolkit::qt, FieldSetup::caretAt(QStringLiteral("unseen"), 6));
    // GTK joins regardless; Qt only when it was on at its start.
    const std::optional<Field> none = runTask(accessibility->focusedField(hidden, {}));
    EXPECT_FALSE(none && none->element);

    EXPECT_TRUE(permissions.enableAtSpi());
    EXPECT_TRUE(permissions.isAtSpiEnabled());
    TextField after;
    const RunningApplication seen = open(after, Toolkit::qt, FieldSetup::caretAt(QStringLiteral("seen now"), 8));
    ASSERT_TRUE(fieldOf(seen).has_value());
    EXPECT_EQ(runTask(collector->getTextBeforeCursor(seen, 100)), QStringLiteral("seen now"));
}

// A launcher that answers the switch late, as on a busy desktop (where it stores the setting
// first): its answer is waited for, and it counts.
TEST_F(AccessibilityOnX11Test, EnablingWaitsForALauncherSlowToAnswer)
{
    startBus(false);
    const auto launcher = pid_t(bus.launcherProcessId());
    ASSERT_GT(launcher, 0);
    ASSERT_EQ(::kill(launcher, SIGSTOP), 0);
    // Seconds without an answer, as a loaded machine can hold the launcher.
    std::thread resume([launcher] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        ::kill(launcher, SIGCONT);
    });
    const bool enabled = permissions.enableAtSpi();
    resume.join();
    EXPECT_TRUE(enabled);
    EXPECT_TRUE(permissions.isAtSpiEnabled());
}

} // namespace
} // namespace quill::test

namespace quill::test {
namespace {

// One element of an application's accessible tree, as the bus tells it.
struct Told
{
    QString role;
    QString name;
    QStringList states;
    QRect frame;

    bool has(const char *state) const { return states.contains(QLatin1String(state)); }
};

QList<Told> accessibleTree(qint64 pid)
{
    QProcess reader;
    reader.start(QStringLiteral(QUILL_X11_ATSPI_TREE), {QString::number(pid)});
    if (!reader.waitForFinished(30000) || reader.exitCode() != 0)
        return {};
    QList<Told> tree;
    for (const QByteArray &line : reader.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> fields = line.split('\t');
        if (fields.size() != 4)
            continue;
        const QList<QByteArray> frame = fields.at(3).split(' ');
        tree.append({QString::fromUtf8(fields.at(0)), QString::fromUtf8(fields.at(1)),
                     QString::fromUtf8(fields.at(2)).split(QLatin1Char(','), Qt::SkipEmptyParts),
                     frame.size() == 4 ? QRect(frame[0].toInt(), frame[1].toInt(), frame[2].toInt(), frame[3].toInt())
                                       : QRect()});
    }
    return tree;
}

std::optional<Told> elementOf(const QList<Told> &tree, const QString &role, const QString &name)
{
    for (const Told &element : tree) {
        if (element.role == role && element.name == name && element.has("showing"))
            return element;
    }
    return std::nullopt;
}

class HudRowOverTheBusTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        if (row.state() != QProcess::NotRunning) {
            row.kill();
            row.waitForFinished(5000);
        }
    }

    // Asks the bus until the element is there and passes; the last answer in `found`.
    bool waitFor(const QString &role, const QString &name, const std::function<bool(const Told &)> &passes,
                 std::optional<Told> *found = nullptr)
    {
        std::optional<Told> element;
        const bool ok = waitUntil(
            [&] {
                element = elementOf(accessibleTree(row.processId()), role, name);
                return element && passes(*element);
            },
            std::chrono::seconds(20));
        if (found)
            *found = element;
        return ok;
    }

    // Everything the row's process printed so far.
    QByteArray said()
    {
        m_said += row.readAllStandardOutput();
        return m_said;
    }

    void click(const Told &element)
    {
        const QPoint centre = element.frame.center();
        keyboard.click(centre.x(), centre.y());
    }

    AccessibilityBus bus;
    QProcess row;
    QByteArray m_said;
    SyntheticKeyboard keyboard;
};

TEST_F(HudRowOverTheBusTest, SwitchesTellTheirStateAndTheModeListItsChoice)
{
    if (!bus.start(true))
        GTEST_SKIP() << "no accessibility bus: " << bus.failureReason().toStdString();
    QProcessEnvironment environment = x11Display().environment();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    row.setProcessEnvironment(environment);
    row.start(QStringLiteral(QUILL_X11_EXPANDED_CONTROLS));
    ASSERT_TRUE(row.waitForStarted(10000));
    ASSERT_TRUE(waitUntil([&] { return said().startsWith("ready\n"); }, std::chrono::seconds(20)))
        << row.readAllStandardError().toStdString();

    // A check box, as Qt's own: checkable by its role (Qt 6.4's bridge sends no "checkable" state
    // for its own check boxes either), its state checked or not.
    const QString checkBox = QStringLiteral("check box");
    // The clipboard's switch starts on, the other two off.
    for (const auto &[name, on] : QList<std::pair<QString, bool>> {{QStringLiteral("Include selection"), false},
                                                                   {QStringLiteral("Include clipboard"), true},
                                                                   {QStringLiteral("Include screen (OCR)"), false}}) {
        SCOPED_TRACE(name.toStdString());
        std::optional<Told> toggle;
        ASSERT_TRUE(waitFor(
            checkBox, name, [&](const Told &told) { return told.has("checked") == on; }, &toggle))
            << (toggle ? toggle->states.join(u',').toStdString() : std::string("not on the bus"));
        // Each click is told: on, then off again (or the other way round).
        for (const bool expected : {!on, on}) {
            click(*toggle);
            EXPECT_TRUE(waitFor(
                checkBox, name, [&](const Told &told) { return told.has("checked") == expected; }, &toggle))
                << "after a click: " << (toggle ? toggle->states.join(u',').toStdString() : std::string("gone"));
        }
    }

    // The mode list: its rows are list items, the current mode's selected; another chosen by a
    // click is selected the next time the list opens.
    const QString item = QStringLiteral("list item");
    const QStringList modes {QStringLiteral("Transcription Only"), QStringLiteral("Cleanup"), QStringLiteral("Clarify"),
                             QStringLiteral("Polish")};
    const auto openList = [&] {
        std::optional<Told> control;
        for (const Told &element : accessibleTree(row.processId())) {
            if (element.name.startsWith(QStringLiteral("Rewrite mode: ")) && element.has("showing"))
                control = element;
        }
        ASSERT_TRUE(control);
        click(*control);
        ASSERT_TRUE(waitFor(item, modes.first(), [](const Told &) { return true; }));
    };
    const auto selectedModes = [&] {
        QStringList selected;
        const QList<Told> tree = accessibleTree(row.processId());
        for (const QString &mode : modes) {
            const std::optional<Told> told = elementOf(tree, item, mode);
            EXPECT_TRUE(told && told->has("selectable")) << mode.toStdString();
            if (told && told->has("selected"))
                selected.append(mode);
        }
        return selected;
    };
    openList();
    const QStringList before = selectedModes();
    ASSERT_EQ(before.size(), 1) << before.join(u',').toStdString();
    const QString other
        = before.first() == QStringLiteral("Clarify") ? QStringLiteral("Cleanup") : QStringLiteral("Clarify");
    std::optional<Told> choice;
    ASSERT_TRUE(waitFor(
        item, other, [](const Told &) { return true; }, &choice));
    click(*choice);
    EXPECT_TRUE(
        waitUntil([&] { return said().endsWith(" " + other.toLower().toUtf8() + "\n"); }, std::chrono::seconds(20)))
        << "the row's view model took the choice";
    EXPECT_TRUE(waitUntil([&] { return !elementOf(accessibleTree(row.processId()), item, modes.first()); },
                          std::chrono::seconds(20)))
        << "the list closed";
    openList();
    EXPECT_EQ(selectedModes(), QStringList {other});
}

} // namespace
} // namespace quill::test
