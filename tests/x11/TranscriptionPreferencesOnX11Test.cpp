// The Transcription tab on a real X server, hosted as the preferences window hosts it (a scroll
// area with a margin in a 700-wide window), light and dark: each service selected, the open model
// list with a download running, the key form with an error and the configured key. Screenshots go
// to test-artifacts/preferences/ for the eye; the checks here are what a user would notice first:
// nothing cut off on the right, every text fully shown.
#include "X11TestSupport.h"
#include "app/preferences/TranscriptionWidgets.h"
#include "app/preferences/transcription/ServiceOptionRow.h"
#include "app/preferences/transcription/TranscriptionPreferencesView.h"
#include "app/preferences/transcription/TranscriptionTabRig.h"
#include "app/preferences/transcription/WhisperKitModelRow.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace quill::test {
namespace {

using namespace std::chrono_literals;
using Service = STTServiceType;
using Model = WhisperKitModel;

class TranscriptionPreferencesOnX11Test : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_original = QGuiApplication::palette();
        QDir().mkpath(artifacts);
    }
    void TearDown() override
    {
        window.reset();
        QApplication::setPalette(m_original);
    }

    void setAppearance(bool dark) { QApplication::setPalette(dark ? darkPalette() : lightPalette(m_original)); }

    // The tab in a plain window as the preferences frame holds it.
    void show(TranscriptionTabRig &rig)
    {
        window = std::make_unique<QWidget>();
        window->setWindowTitle(QStringLiteral("Transcription"));
        auto *layout = new QVBoxLayout(window.get());
        // The frame's margin around the scroll area.
        layout->setContentsMargins(12, 12, 12, 12);
        scroll = new QScrollArea(window.get());
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        view = new TranscriptionPreferencesView(rig.config, rig.dependencies());
        scroll->setWidget(view);
        layout->addWidget(scroll);
        window->resize(700, 450);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }

    // Scrolled so that widget shows, then the window as the X server has it.
    void shoot(const QString &name, QWidget *scrollTo = nullptr)
    {
        const auto onScreen = [&] { return QGuiApplication::primaryScreen()->grabWindow(window->winId()).toImage(); };
        QApplication::processEvents();
        const QImage before = onScreen();
        if (scrollTo) {
            const int position = scroll->verticalScrollBar()->value();
            scroll->ensureWidgetVisible(scrollTo, 0, 20);
            // The server shows the scrolled content once Qt has flushed it.
            if (scroll->verticalScrollBar()->value() != position) {
                EXPECT_TRUE(waitUntil([&] { return onScreen() != before; }, 5s));
            }
        }
        const QImage shot = onScreen();
        EXPECT_FALSE(shot.isNull());
        shot.save(artifacts + QLatin1Char('/') + name + QStringLiteral(".png"));
        // The whole tab, for the parts below the fold.
        view->grab().save(artifacts + QLatin1Char('/') + name + QStringLiteral("-full.png"));
    }

    // Every label and button that shows has the room its text needs, inside the window.
    void expectNothingClipped()
    {
        const QRect contents = scroll->viewport()->rect();
        for (QWidget *widget : view->findChildren<QWidget *>()) {
            if (!widget->isVisibleTo(view))
                continue;
            const QRect inViewport(widget->mapTo(scroll->viewport(), QPoint(0, 0)), widget->size());
            EXPECT_LE(inViewport.right(), contents.right())
                << widget->metaObject()->className() << " " << widget->objectName().toStdString();
            if (auto *label = qobject_cast<QLabel *>(widget); label && !label->wordWrap()) {
                EXPECT_GE(label->width(), label->sizeHint().width() - 1) << label->text().toStdString();
            }
            if (auto *button = qobject_cast<QPushButton *>(widget)) {
                EXPECT_GE(button->width(), button->minimumSizeHint().width()) << button->text().toStdString();
            }
        }
    }

    const QString artifacts = QStringLiteral(QUILL_TEST_ARTIFACTS "/preferences");
    std::unique_ptr<QWidget> window;
    QScrollArea *scroll = nullptr;
    TranscriptionPreferencesView *view = nullptr;

private:
    QPalette m_original;
};

TEST_F(TranscriptionPreferencesOnX11Test, EachServiceSelectedLightAndDark)
{
    for (const bool dark : {false, true}) {
        setAppearance(dark);
        for (const Service service : allCases<Service>()) {
            const QString name = QStringLiteral("transcription-") + toRaw(service)
                + (dark ? QStringLiteral("-dark") : QStringLiteral("-light"));
            SCOPED_TRACE(name.toStdString());
            TranscriptionTabRig rig;
            rig.placeModel(Model::smallEn);
            rig.changeStt([&](STTConfig &s) {
                s.selectedService = service;
                s.openAIWhisperMode = OpenAIWhisperMode::backendRouted;
            });
            show(rig);
            shoot(name);
            expectNothingClipped();
            // The selected row and no other carries the filled mark.
            for (const Service other : allCases<Service>())
                EXPECT_EQ(view->serviceRow(other)->selectionMark()->symbol()
                              == TranscriptionSymbol::checkmarkCircleFill,
                          other == service);
            window.reset();
        }
    }
}

TEST_F(TranscriptionPreferencesOnX11Test, TheWarningIsExplainedInWordsUnderTheRows)
{
    for (const bool dark : {false, true}) {
        setAppearance(dark);
        const QString name = QStringLiteral("transcription-model-missing")
            + (dark ? QStringLiteral("-dark") : QStringLiteral("-light"));
        SCOPED_TRACE(name.toStdString());
        // The first start's state: the recommended model never arrived, the user is signed in.
        TranscriptionTabRig rig;
        rig.storeKeys(true, false);
        rig.changeStt([](STTConfig &s) {
            s.selectedService = Service::whisperKitLocal;
            s.whisperKitModel = Model::smallEn;
            s.userSelectedService = false;
            s.openAIWhisperMode = OpenAIWhisperMode::backendRouted;
        });
        show(rig);
        QLabel *warning = view->serviceWarningLabel();
        ASSERT_TRUE(warning);
        EXPECT_TRUE(view->serviceRow(Service::whisperKitLocal)->warningMark()->isVisibleTo(view));
        EXPECT_TRUE(warning->isVisibleTo(view));
        EXPECT_TRUE(warning->text().contains(QStringLiteral("sent to the Quillbend service")))
            << qPrintable(warning->text());
        shoot(name, warning);
        expectNothingClipped();

        // Downloaded: the warning and its words go.
        rig.placeModel(Model::smallEn);
        EXPECT_TRUE(waitUntil([&] { return !warning->isVisibleTo(view); }));
        EXPECT_FALSE(view->serviceRow(Service::whisperKitLocal)->warningMark()->isVisibleTo(view));
        window.reset();
    }
}

TEST_F(TranscriptionPreferencesOnX11Test, TheOpenModelListWithADownloadRunning)
{
    for (const bool dark : {false, true}) {
        setAppearance(dark);
        const QString name = QStringLiteral("transcription-models-downloading")
            + (dark ? QStringLiteral("-dark") : QStringLiteral("-light"));
        SCOPED_TRACE(name.toStdString());
        TranscriptionTabRig rig;
        rig.placeModel(Model::tinyEn);
        rig.placeModel(Model::smallEn, 2'000'000);
        rig.changeStt([](STTConfig &s) { s.whisperKitModel = Model::smallEn; });
        show(rig);
        rig.engine.downloadGate.hold();
        view->modelListToggle()->click();
        view->modelRow(Model::mediumEn)->downloadButton()->click();
        ASSERT_TRUE(waitUntil([&] { return view->modelRow(Model::mediumEn)->downloadingArea()->isVisible(); }));
        EXPECT_TRUE(view->downloadNotice()->isVisible());
        shoot(name, view->modelRow(Model::largeV3));
        expectNothingClipped();
        rig.engine.downloadGate.release();
        ASSERT_TRUE(waitUntil([&] { return rig.engine.loadCount > 0; }));
        window.reset();
    }
}

TEST_F(TranscriptionPreferencesOnX11Test, TheKeyFormWithAnErrorAndTheConfiguredKey)
{
    for (const bool dark : {false, true}) {
        setAppearance(dark);
        const QString suffix = dark ? QStringLiteral("-dark") : QStringLiteral("-light");
        TranscriptionTabRig rig;
        rig.answerKeyChecks(401);
        rig.changeStt([](STTConfig &s) {
            s.selectedService = Service::openAIWhisper;
            s.openAIWhisperMode = OpenAIWhisperMode::byok;
        });
        show(rig);
        QTest::keyClicks(view->keyField(), QStringLiteral("sk-wrong-key"));
        view->saveKeyButton()->click();
        ASSERT_TRUE(waitUntil([&] { return view->keyErrorLabel()->isVisible(); }));
        shoot(QStringLiteral("transcription-key-error") + suffix, view->keyringCaption());
        expectNothingClipped();

        rig.answerKeyChecks(200);
        view->saveKeyButton()->click();
        ASSERT_TRUE(waitUntil([&] { return view->configuredKeyLine()->isVisible(); }));
        shoot(QStringLiteral("transcription-key-configured") + suffix, view->removeKeyButton());
        expectNothingClipped();
        window.reset();
    }
}

} // namespace
} // namespace quill::test
