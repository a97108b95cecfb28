#include "E2ESupport.h"

#include "platform/Clock.h"
#include "platform/linux/system/SettingsKeyValueStore.h"
#include "settings/AppConfigStore.h"
#include "settings/HistoryStore.h"
#include "settings/SnippetStore.h"
#include "support/TaskRunner.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QUuid>

#include <algorithm>
#include <cstdio>
#include <string>

#include <signal.h>

namespace quill::test {
namespace {

constexpr unsigned long keysymSpace = 0x20;
constexpr unsigned long keysymControl = 0xffe3;
constexpr unsigned long keysymShift = 0xffe1;

QByteArray personaJson(const QString &id, const QString &name)
{
    return QStringLiteral(R"({"personaId":"%1","name":"%2","color":"#336699","type":"custom",
        "lastUsedAt":"2024-05-01T10:00:00Z","lastModifiedAt":"2024-05-01T10:00:00Z","status":"ready",
        "trainingStatus":"done","personaType":"writer","smartStyle":true,"isEnabled":true,"disabledAt":null,
        "normalizeFullWidth":false,"cleanupInvisibleChars":true})")
        .arg(id, name)
        .toUtf8();
}

// A process that ended but was not yet reaped counts as gone.
bool isRunning(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    return !line.mid(line.lastIndexOf(')') + 2).startsWith('Z');
}

std::optional<qint64> parentOf(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return std::nullopt;
    // "pid (name) state ppid ...": the name may hold spaces and brackets.
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 2)
        return std::nullopt;
    return fields[1].toLongLong();
}

QByteArray processName(qint64 pid)
{
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    return comm.open(QIODevice::ReadOnly) ? comm.readAll().trimmed() : QByteArray();
}

QString artefactFolder()
{
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    return QStringLiteral(QUILL_TEST_ARTIFACTS "/e2e/") + QString::fromUtf8(info->test_suite_name()) + QLatin1Char('.')
        + QString::fromUtf8(info->name());
}

} // namespace

void E2ETest::SetUp()
{
    ASSERT_TRUE(m_home.isValid());
    ASSERT_TRUE(x11Display().isRunning());
    if (!x11Display().hasWindowManager() && !x11Display().startWindowManager())
        QUILL_SKIP_OR_FAIL("openbox could not start");
    // Without a tray the application's no-tray notice would take the focus.
    if (QStandardPaths::findExecutable(QStringLiteral("trayer")).isEmpty())
        QUILL_SKIP_OR_FAIL("trayer is not installed");
    m_tray = x11Display().startClient(QStringLiteral("trayer"),
                                      {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--widthtype"),
                                       QStringLiteral("request"), QStringLiteral("--align"), QStringLiteral("right"),
                                       QStringLiteral("--height"), QStringLiteral("24")});
    if (QStandardPaths::findExecutable(QStringLiteral("espeak-ng")).isEmpty())
        QUILL_SKIP_OR_FAIL("espeak-ng is not installed");
    if (!m_keyring.start())
        QUILL_SKIP_OR_FAIL("no private keyring: " + m_keyring.failureReason().toStdString());
    if (!m_sound.start())
        QUILL_SKIP_OR_FAIL("no PulseAudio daemon of our own: " + m_sound.failureReason().toStdString());
    startAccessibilityBus(m_accessibilityBus, QProcessEnvironment::systemEnvironment());
    m_web.setHandler("GET", FakeRoutes::user, [](const RecordedRequest &) {
        return FakeResponse::json(200, QByteArray(R"({"id":"u1","email":"a@example.com"})"));
    });
    m_web.setHandler("GET", FakeRoutes::personas, [](const RecordedRequest &) {
        return FakeResponse::json(200, '[' + personaJson(QStringLiteral("p1"), QStringLiteral("Everyday Me")) + ']');
    });
    m_web.setHandler("GET", FakeRoutes::knowledge("p1"),
                     [](const RecordedRequest &) { return FakeResponse::json(200, QByteArray("[]")); });

    // The receiver is an application with an identifier: a desktop entry names its WM_CLASS.
    const QString applications = m_home.filePath(QStringLiteral("data/applications"));
    ASSERT_TRUE(QDir().mkpath(applications));
    QFile entry(applications + QLatin1Char('/') + receiverId + QStringLiteral(".desktop"));
    ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
    entry.write("[Desktop Entry]\nType=Application\nName=" + receiverName.toUtf8()
                + "\nExec=true\nStartupWMClass=QuillReceiver\n");
    entry.close();
    ASSERT_TRUE(m_receiver.start(QStringLiteral("QuillReceiver")));
}

void E2ETest::restartReceiverAsGtk(E2EReceiver::Toolkit toolkit)
{
    m_receiver.stop();
    m_receiver.toolkit = toolkit;
    ASSERT_TRUE(m_receiver.start());
}

void E2ETest::restartReceiverOffTheAccessibilityBus()
{
    m_receiver.stop();
    // Qt's bridge joins the bus this names, and none answers there.
    const char *variable = "AT_SPI_BUS_ADDRESS";
    const std::optional<QByteArray> previous
        = qEnvironmentVariableIsSet(variable) ? std::optional(qgetenv(variable)) : std::nullopt;
    qputenv(variable, "unix:path=" + m_home.filePath(QStringLiteral("no-accessibility-bus")).toLocal8Bit());
    const bool started = m_receiver.start(QStringLiteral("QuillReceiver"));
    if (previous)
        qputenv(variable, *previous);
    else
        qunsetenv(variable);
    ASSERT_TRUE(started);
}

void E2ETest::TearDown()
{
    if (HasFailure())
        keepArtefacts();
    if (m_app && m_app->process().state() != QProcess::NotRunning) {
        m_app->process().terminate();
        m_app->process().waitForFinished(10000);
    }
    m_app.reset();
    // The receiver of another session goes before its buses.
    m_receiver.stop();
    stopAccessibilityBus(m_otherAccessibilityBus);
    if (m_otherSession) {
        m_otherSession->terminate();
        if (!m_otherSession->waitForFinished(10000)) {
            m_otherSession->kill();
            m_otherSession->waitForFinished(3000);
        }
        m_otherSession.reset();
    }
    stopAccessibilityBus(m_accessibilityBus);
    if (m_tray)
        x11Display().stopClient(m_tray);
}

// A failing road keeps what shows why: the screen, the application's log and the fake's records.
void E2ETest::keepArtefacts()
{
    const QString folder = artefactFolder();
    QDir().mkpath(folder);
    screenshot(QStringLiteral("failure"));
    if (m_app) {
        QFile log(folder + QStringLiteral("/application.log"));
        if (log.open(QIODevice::WriteOnly))
            log.write(m_app->output());
    }
    QFile records(folder + QStringLiteral("/requests.txt"));
    if (records.open(QIODevice::WriteOnly)) {
        for (const RecordedRequest &request : m_web.requests()) {
            records.write(request.method + ' ' + request.target + '\n');
            if (!request.body.isEmpty())
                records.write(request.body.left(4096) + "\n\n");
        }
        for (const FakeWebSocketSession *session : m_web.webSocketSessions()) {
            records.write("socket: " + QByteArray::number(session->receivedBinaries().size()) + " audio messages\n");
            for (const QString &text : session->receivedTexts())
                records.write(text.toUtf8() + '\n');
        }
    }
    std::printf("Artefacts of the failure in %s\n", qPrintable(folder));
}

void E2ETest::screenshot(const QString &name) const
{
    const QString folder = artefactFolder();
    QDir().mkpath(folder);
    runX11Tool(
        QStringLiteral("import"),
        {QStringLiteral("-window"), QStringLiteral("root"), folder + QLatin1Char('/') + name + QStringLiteral(".png")});
}

void E2ETest::startSignedIn(const RoadSettings &settings)
{
    storeServiceKey();
    presetSettings(settings);
    startApplication();
}

void E2ETest::storeServiceKey()
{
    QProcess store;
    store.start(QStringLiteral(QUILL_STORE_SERVICE_KEY), {serviceKey});
    ASSERT_TRUE(store.waitForFinished(30000));
    ASSERT_EQ(store.exitCode(), 0) << store.readAllStandardError().toStdString();
}

// The settings of a user who finished the onboarding, and the road's choices.
void E2ETest::presetSettings(const RoadSettings &settings)
{
    SettingsKeyValueStore file(m_home.path() + QStringLiteral("/config/Quillbend/Parlex.conf"));
    file.setBool(QStringLiteral("onboarding_completed"), true);
    AppConfigStore config(file);
    GlobalDefaults defaults = config.globalDefaults();
    // The persona the start-up loads: requests carry it from the first dictation on.
    defaults.defaultPersonaId = QStringLiteral("p1");
    defaults.rewriteMode = settings.rewriteMode;
    defaults.dictationOutputMode = settings.outputMode;
    defaults.streamingInsertion = settings.streamingInsertion;
    defaults.selectionContextEnabled = settings.selectionContext;
    defaults.snippetsEnabled = settings.snippet.has_value();
    // The clipboard goes with every dictation, so that the road shows it in the requests.
    defaults.clipboardContextMode = ClipboardContextMode::on;
    config.setGlobalDefaults(defaults);
    if (settings.receiverOutputMode) {
        PerAppConfig receiver = config.config(receiverId, receiverName);
        receiver.outputMode = settings.receiverOutputMode;
        PerAppConfigMap configs = config.perAppConfigs();
        configs.insert(receiverId, receiver);
        config.setPerAppConfigs(configs);
    }
    STTConfig stt = config.sttConfig();
    stt.selectedService = settings.service;
    stt.openAIWhisperMode = settings.whisperMode;
    stt.userSelectedService = settings.userSelectedService;
    stt.autoDownloadState = AutoDownloadState::optedOut;
    config.setSttConfig(stt);
    ASSERT_TRUE(config.save());
    m_holdMode = !settings.toggleMode;
    // The other shortcuts keep their defaults.
    if (m_holdMode) {
        ASSERT_TRUE(file.setValue(QStringLiteral("hotkey_config"), R"({"rewriteToggleMode":false})"));
    }

    if (settings.snippet) {
        SystemClock clock;
        SnippetStore snippets(m_home.filePath(QStringLiteral("data/Quillbend")), clock);
        Snippet snippet;
        snippet.id = QUuid::createUuid();
        snippet.trigger = settings.snippet->first;
        snippet.content = settings.snippet->second;
        snippet.createdAt = snippet.updatedAt = QDateTime::currentDateTimeUtc();
        snippets.setSnippets({snippet});
        ASSERT_TRUE(snippets.save());
    }
}

void E2ETest::startApplication()
{
    m_app = std::make_unique<ApplicationProcess>(m_home);
    startApplication(*m_app);
    ASSERT_TRUE(waitForShortcut(*m_app)) << m_app->output().toStdString();
}

void E2ETest::startApplication(ApplicationProcess &app)
{
    app.setEnvironment(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"));
    app.setEnvironment(QStringLiteral("PULSE_SERVER"), m_sound.serverAddress());
    app.setEnvironment(QStringLiteral("BACKEND_HOST"), m_web.baseAddress());
    app.setEnvironment(QStringLiteral("FRONTEND_HOST"), m_web.baseAddress());
    app.start();
}

// The application holds the dictation shortcut once it says its hotkey manager started: it logs
// that after its grabs took effect. (A probe grab of our own would take the shortcut from the
// application when it grabs at that moment.)
bool E2ETest::waitForShortcut(ApplicationProcess &app)
{
    // The key is read from the keyring first, whose answers are slow under load.
    const bool started
        = waitUntil([&] { return app.output().contains("Hotkey manager started"); }, std::chrono::seconds(60));
    return started && !app.output().contains("Shortcut held by another program");
}

void E2ETest::expectCleanExit()
{
    ASSERT_TRUE(m_app);
    QProcess &process = m_app->process();
    ASSERT_EQ(process.state(), QProcess::Running) << m_app->output().toStdString();
    // As a user quits: once the last dictation is over, so that no step of it is cut off by the
    // exit (the leak checker reports what a step still held).
    waitUntilIdle();
    process.terminate();
    ASSERT_TRUE(waitUntil([&] { return process.state() == QProcess::NotRunning; }, std::chrono::seconds(30)))
        << m_app->output().toStdString();
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << m_app->output().toStdString();
    EXPECT_EQ(process.exitCode(), 0) << m_app->output().toStdString();
}

QList<float> E2ETest::speech(const QString &sentence, const QStringList &voice)
{
    const QString wave = m_home.filePath(QStringLiteral("speech.wav"));
    QProcess espeak;
    espeak.start(QStandardPaths::findExecutable(QStringLiteral("espeak-ng")),
                 voice + QStringList {QStringLiteral("-w"), wave, sentence});
    if (!espeak.waitForFinished(30000) || espeak.exitCode() != 0)
        return {};
    QString error;
    QList<float> samples = m_sound.loadWithSox(wave, &error);
    // A pause after the last word, before the shortcut goes up: the recorder has the words once
    // the microphone has played a second of silence after them.
    samples.append(silence(1.0));
    return samples;
}

QList<float> E2ETest::silence(double seconds) const
{
    const PulseAudioDaemon::MicrophoneFormat &format = m_sound.microphoneFormat();
    return QList<float>(qsizetype(format.sampleRate * format.channelCount * seconds), 0.0f);
}

bool E2ETest::recording() const
{
    QProcess list;
    list.start(QStringLiteral("pactl"),
               {QStringLiteral("--server=") + m_sound.serverAddress(), QStringLiteral("list"), QStringLiteral("short"),
                QStringLiteral("source-outputs")});
    return list.waitForFinished(5000) && !list.readAllStandardOutput().trimmed().isEmpty();
}

void E2ETest::pressShortcut() { m_keys.tap({keysymControl, keysymShift}, keysymSpace); }

void E2ETest::focus()
{
    runX11Tool(QStringLiteral("xdotool"),
               {QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::number(m_receiver.window())});
    EXPECT_TRUE(m_receiver.waitForFocus());
}

void E2ETest::waitUntilIdle()
{
    waitUntil([this] { return !recording(); }, std::chrono::seconds(10));
    waitUntil(
        [&] {
            const QByteArray output = m_app->output();
            return output.count("Hiding dictation HUD") >= output.count("Showing dictation HUD");
        },
        std::chrono::seconds(30));
}

bool E2ETest::dictate(const QList<float> &samples, const char *shot, const std::function<bool()> &beforeStop)
{
    waitUntilIdle();
    focus();
    // Hold mode: down now, up at the stop, the keyboard's auto-repeat running in between.
    const auto stop = [this] {
        if (!m_holdMode) {
            pressShortcut();
            return;
        }
        m_keys.up(keysymSpace);
        m_keys.up(keysymShift);
        m_keys.up(keysymControl);
    };
    if (m_holdMode) {
        m_keys.down(keysymControl);
        m_keys.down(keysymShift);
        m_keys.down(keysymSpace);
    } else {
        pressShortcut();
    }
    if (!waitUntil([this] { return recording(); }, std::chrono::seconds(10))) {
        ADD_FAILURE() << "the microphone was never opened\n" << m_app->output().toStdString();
        if (m_holdMode)
            stop();
        return false;
    }
    m_sound.feed(samples);
    if (shot)
        screenshot(QString::fromLatin1(shot));
    waitUntil([this] { return m_sound.isFed(); }, std::chrono::seconds(60));
    if (beforeStop && !waitUntil(beforeStop, std::chrono::seconds(120))) {
        ADD_FAILURE() << "what the stop waits for never came\n" << m_app->output().toStdString();
        stop();
        return false;
    }
    stop();
    return true;
}

bool E2ETest::dictateOverSocket(const QList<float> &samples, const char *shot)
{
    const qsizetype before = m_web.webSocketSessions().size();
    // The stop waits for the client to have read the session's "ready" too: the service sees the
    // audio first, and a stop the client takes before that message ends the dictation on the upload.
    const QByteArray ready = "WebSocket session ready";
    const qsizetype readyBefore = m_app->output().count(ready);
    return dictate(samples, shot, [this, before, ready, readyBefore] {
        return m_web.webSocketSessions().size() > before && socketStreaming(m_web)
            && m_app->output().count(ready) > readyBefore;
    });
}

bool E2ETest::waitForState(const QByteArray &state, std::chrono::milliseconds deadline)
{
    return waitUntil([&] { return m_app->output().contains("Dictation: State " + state); }, deadline);
}

qsizetype E2ETest::stateCount(const QByteArray &state) { return m_app->output().count("Dictation: State " + state); }

QList<HistoryItem> E2ETest::history() const
{
    SystemClock clock;
    HistoryStore store(m_home.filePath(QStringLiteral("data/Quillbend")), clock);
    return store.items();
}

bool E2ETest::waitForSettledText(const QString &expected, std::chrono::milliseconds deadline)
{
    if (!waitUntil([&] { return m_receiver.text() == expected; }, deadline))
        return false;
    // Nothing more arrives within a while: the same text after it.
    waitUntil([] { return false; }, std::chrono::seconds(1));
    return m_receiver.text() == expected;
}

void E2ETest::restartReceiverInAnotherSession()
{
    m_receiver.stop();
    m_otherSession = std::make_unique<QProcess>();
    m_otherSession->start(QStringLiteral("dbus-daemon"),
                          {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
    ASSERT_TRUE(m_otherSession->waitForStarted(5000));
    ASSERT_TRUE(waitUntil([&] { return m_otherSession->canReadLine(); }, std::chrono::seconds(30)));
    const QString address = QString::fromUtf8(m_otherSession->readLine().trimmed());
    const auto displayBus = [] {
        return runX11Tool(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("AT_SPI_BUS")});
    };
    const QByteArray before = displayBus();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
    // Its bus's socket is named by the display: in the same folder it would replace the first's.
    const QString runtime = m_home.filePath(QStringLiteral("other-session-runtime"));
    ASSERT_TRUE(QDir().mkpath(runtime));
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    startAccessibilityBus(m_otherAccessibilityBus, environment);
    ASSERT_TRUE(m_otherAccessibilityBus.launcher) << "at-spi2-core is not installed";
    // The launcher names its bus on the display as it starts it.
    ASSERT_TRUE(waitUntil([&] { return displayBus() != before; }, std::chrono::seconds(30)))
        << "the display still names the first accessibility bus; the second launcher "
        << (m_otherAccessibilityBus.launcher->state() == QProcess::Running
                ? std::string("is running")
                : "ended with " + std::to_string(m_otherAccessibilityBus.launcher->exitCode()))
        << ", its bus " << (m_otherAccessibilityBus.daemons.isEmpty() ? "never enabled" : "enabled")
        << ", it said: " << m_otherAccessibilityBus.launcher->readAll().toStdString();
    const QByteArray previous = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("DBUS_SESSION_BUS_ADDRESS", address.toUtf8());
    const bool started = m_receiver.start();
    qputenv("DBUS_SESSION_BUS_ADDRESS", previous);
    ASSERT_TRUE(started);
}

void E2ETest::startAccessibilityBus(AccessibilityBus &bus, const QProcessEnvironment &environment)
{
    const QString launcher = QStringLiteral("/usr/libexec/at-spi-bus-launcher");
    if (!QFile::exists(launcher))
        return;
    bus.launcher = std::make_unique<QProcess>();
    bus.launcher->setProcessEnvironment(environment);
    // Kept to say why, should its bus never be named.
    bus.launcher->setProcessChannelMode(QProcess::MergedChannels);
    bus.launcher->start(launcher, {QStringLiteral("--launch-immediately")});
    bus.launcher->waitForStarted(5000);
    const auto call = [&](const QStringList &arguments, QByteArray *output = nullptr) {
        QProcess gdbus;
        gdbus.setProcessEnvironment(environment);
        gdbus.start(QStringLiteral("gdbus"),
                    QStringList {QStringLiteral("call"), QStringLiteral("--session")} + arguments);
        const bool done = gdbus.waitForFinished(3000) && gdbus.exitCode() == 0;
        if (output)
            *output = gdbus.readAllStandardOutput();
        return done;
    };
    for (int attempt = 0; attempt < 50 && bus.launcher->state() == QProcess::Running; ++attempt) {
        // Only once the launcher holds its name: a call to the name before that has the session bus
        // start a launcher of its own from its service file, and ours, beaten to the name, quits.
        QByteArray owned;
        if (call({QStringLiteral("--dest"), QStringLiteral("org.freedesktop.DBus"), QStringLiteral("--object-path"),
                  QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("--method"),
                  QStringLiteral("org.freedesktop.DBus.NameHasOwner"), QStringLiteral("org.a11y.Bus")},
                 &owned)
            && owned.contains("true")
            && call({QStringLiteral("--dest"), QStringLiteral("org.a11y.Bus"), QStringLiteral("--object-path"),
                     QStringLiteral("/org/a11y/bus"), QStringLiteral("--method"),
                     QStringLiteral("org.freedesktop.DBus.Properties.Set"), QStringLiteral("org.a11y.Status"),
                     QStringLiteral("IsEnabled"), QStringLiteral("<true>")})) {
            // Known now: the launcher may end before the test does.
            bus.daemons = accessibilityDaemons(bus);
            return;
        }
        waitUntil([] { return false; }, std::chrono::milliseconds(100));
    }
}

void E2ETest::stopAccessibilityBus(AccessibilityBus &bus)
{
    if (!bus.launcher)
        return;
    // The launcher ends its bus daemon only when asked to stop: a kill would leave the daemon
    // running after the test.
    QList<qint64> daemons = bus.daemons;
    for (const qint64 pid : accessibilityDaemons(bus))
        if (!daemons.contains(pid))
            daemons.append(pid);
    bus.launcher->terminate();
    if (!bus.launcher->waitForFinished(10000)) {
        bus.launcher->kill();
        bus.launcher->waitForFinished(3000);
    }
    // A launcher that ended before the test did (seen on a loaded machine) ended nothing: the
    // daemons it left are ended here.
    if (!waitUntil([&] { return std::none_of(daemons.begin(), daemons.end(), isRunning); }, std::chrono::seconds(5))) {
        for (const qint64 pid : daemons) {
            if (isRunning(pid))
                ::kill(pid_t(pid), SIGTERM);
        }
    }
    const bool gone
        = waitUntil([&] { return std::none_of(daemons.begin(), daemons.end(), isRunning); }, std::chrono::seconds(10));
    QByteArray left;
    for (const qint64 pid : daemons) {
        if (isRunning(pid))
            left += QByteArray::number(pid) + ' ' + processName(pid) + '\n';
    }
    EXPECT_TRUE(gone) << "the accessibility bus daemon outlived the test:\n" << left.toStdString();
    bus.launcher.reset();
    bus.daemons.clear();
}

// The bus daemons the launcher started, from /proc; none once it is gone.
QList<qint64> E2ETest::accessibilityDaemons(const AccessibilityBus &bus)
{
    const qint64 parent = bus.launcher ? bus.launcher->processId() : 0;
    QList<qint64> children;
    if (parent <= 0)
        return children;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool isNumber = false;
        const qint64 pid = entry.toLongLong(&isNumber);
        if (isNumber && parentOf(pid) == parent && processName(pid) == "dbus-daemon")
            children.append(pid);
    }
    return children;
}

FakeWebSocketScript readySession(QList<QJsonObject> atAudioEnd)
{
    FakeWebSocketScript script;
    // Ready as soon as it is open: the start message waits for the desktop context, which may
    // take the whole of a short dictation.
    script.onOpen = [](FakeWebSocketSession &session) { session.sendEvent(event("session_ready")); };
    script.onMessage = [atAudioEnd](FakeWebSocketSession &session, const FakeWebSocketMessage &message) {
        if (message.isBinary)
            return;
        if (QJsonDocument::fromJson(message.data).object().value(QStringLiteral("type")).toString() == u"audio_end") {
            for (const QJsonObject &answer : atAudioEnd)
                session.sendEvent(answer);
        }
    };
    return script;
}

bool socketStreaming(const FakeWebService &web)
{
    if (web.webSocketSessions().isEmpty())
        return false;
    const FakeWebSocketSession &session = *web.webSocketSessions().last();
    const QStringList texts = session.receivedTexts();
    const bool started = std::any_of(texts.begin(), texts.end(), [](const QString &text) {
        return QJsonDocument::fromJson(text.toUtf8()).object().value(QStringLiteral("type")).toString()
            == u"session_start";
    });
    return started && !session.receivedBinaries().isEmpty();
}

QJsonObject event(const char *name, const QList<std::pair<const char *, QString>> &fields)
{
    QJsonObject object {{QStringLiteral("event"), QString::fromLatin1(name)}};
    for (const auto &[key, value] : fields)
        object.insert(QString::fromLatin1(key), value);
    return object;
}

qsizetype dictationRequestCount(const FakeWebService &web)
{
    const QList<RecordedRequest> &requests = web.requests();
    return std::count_if(requests.begin(), requests.end(), [](const RecordedRequest &request) {
        return request.path() != "/user" && !request.path().startsWith("/personas");
    });
}

QString textOf(const QList<HistoryItem> &items)
{
    QStringList texts;
    for (const HistoryItem &item : items)
        texts.append(QLatin1Char('"') + item.text + QLatin1Char('"'));
    return texts.join(QStringLiteral(", "));
}

} // namespace quill::test
