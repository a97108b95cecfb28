// Toasts offscreen: placement, the window's shape with and without a compositor, the timer, the
// one-time tap, and a new toast replacing the old while the old fades out.
#include "hud/ToastManager.h"

#include "support/FakeInputRegion.h"
#include "support/TaskRunner.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPalette>
#include <QScopeGuard>
#include <QScreen>
#include <QTest>

#include <climits>
#include <cmath>

using namespace quill;
using namespace quill::test;
using namespace std::chrono_literals;

namespace {

class ToastManagerTest : public ::testing::Test
{
protected:
    FakeInputRegion shape;
    ToastManager manager {{&shape, nullptr}};
};

} // namespace

TEST_F(ToastManagerTest, ShapeFollowsTheTapActionAndTheCompositor)
{
    struct Case
    {
        const char *name;
        bool tappable;
        bool compositing;
    };
    for (const Case &c : {Case {"plain, compositing", false, true}, Case {"tappable, compositing", true, true},
                          Case {"plain, no compositor", false, false}, Case {"tappable, no compositor", true, false}}) {
        SCOPED_TRACE(c.name);
        shape.compositing = c.compositing;
        shape.inputRegions.clear();
        shape.boundingRegions.clear();
        manager.show(QStringLiteral("Copied to clipboard"), c.tappable ? std::function<void()>([] {}) : nullptr, 2.0);
        ToastWindow *toast = manager.currentToast();
        ASSERT_TRUE(toast);
        EXPECT_EQ(toast->size(), ToastWindow::panelSize);
        EXPECT_EQ(toast->isClickable(), c.tappable);
        EXPECT_TRUE(toast->testAttribute(Qt::WA_ShowWithoutActivating));
        EXPECT_TRUE(toast->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
        // Clicks pass through a toast without an action; one with an action takes them on its pill.
        EXPECT_EQ(toast->windowFlags().testFlag(Qt::WindowTransparentForInput), !c.tappable);
        EXPECT_TRUE(toast->windowFlags().testFlag(Qt::X11BypassWindowManagerHint));
        const QRect pill = toast->pillRect();
        EXPECT_TRUE(QRect(QPoint(0, 0), ToastWindow::panelSize).contains(pill));
        // Set before mapping and again after, as mapping may reset it: the last one counts.
        ASSERT_FALSE(shape.inputRegions.isEmpty());
        if (c.tappable) {
            EXPECT_EQ(shape.inputRegions.last().boundingRect().size(), pill.size() * toast->devicePixelRatioF());
            EXPECT_EQ(toast->cursor().shape(), Qt::PointingHandCursor);
        } else {
            EXPECT_TRUE(shape.inputRegions.last().isEmpty());
        }
        ASSERT_FALSE(shape.boundingRegions.isEmpty());
        // Without a compositor: the pill alone, at once, no shadow.
        EXPECT_EQ(shape.boundingRegions.last().isEmpty(), c.compositing);
        EXPECT_EQ(toast->hasShadow(), c.compositing);
        if (!c.compositing)
            EXPECT_EQ(toast->windowOpacity(), 1.0);
        else
            EXPECT_TRUE(waitUntil([&] { return toast->windowOpacity() == 1.0; }, 5s));
    }
}

TEST_F(ToastManagerTest, ItSitsCentredBelowTheTopOfTheAvailableArea)
{
    manager.show(QStringLiteral("Signed in"), nullptr, 2.0);
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect frame = manager.currentToast()->geometry();
    EXPECT_EQ(frame.top(), available.top() + 56);
    EXPECT_EQ(frame.center().x(), available.center().x());
    // The pill is centred in the panel and fits its text.
    const QRect pill = manager.currentToast()->pillRect();
    EXPECT_EQ(pill.center(), QRect(QPoint(0, 0), ToastWindow::panelSize).center());
    manager.show(QStringLiteral("A much longer notice about a model that failed to download"), nullptr, 2.0);
    EXPECT_GT(manager.currentToast()->pillRect().width(), pill.width());
}

// What a dictation says through a toast is read whole, not cut off by the panel's edge.
TEST_F(ToastManagerTest, TheDictationsNoticesFitThePanel)
{
    for (const QString &notice :
         {QStringLiteral("Typing stopped: text is in History"), QStringLiteral("Typed text kept — see the preview"),
          QStringLiteral("Window changed: text is in History")}) {
        manager.show(notice, nullptr, 2.0);
        EXPECT_LT(manager.currentToast()->pillRect().width(), ToastWindow::panelSize.width()) << notice.toStdString();
    }
}

// A notice longer than the panel is wide wraps onto more lines, all of them inside the pill.
TEST_F(ToastManagerTest, ALongNoticeWrapsWholeInsideThePill)
{
    const QString notice = QStringLiteral("Pasting needs an X11 session with the XTest and XInput extensions");
    for (const bool tappable : {false, true}) {
        SCOPED_TRACE(tappable ? "tappable" : "plain");
        manager.show(QStringLiteral("Copied"), nullptr, 2.0);
        const int oneLine = manager.currentToast()->pillRect().height();
        manager.show(notice, tappable ? std::function<void()>([] {}) : nullptr, 2.0);
        ToastWindow *toast = manager.currentToast();
        const QRect pill = toast->pillRect();
        EXPECT_GT(pill.height(), oneLine);
        EXPECT_TRUE(toast->rect().contains(pill));
        EXPECT_EQ(toast->width(), ToastWindow::panelSize.width());
        // The text's own box at the width it is given: 16 each side, and the chevron's room.
        QFont font = toast->font();
        font.setPixelSize(13);
        font.setWeight(QFont::Medium);
        const int textWidth = pill.width() - 32 - (tappable ? 16 : 0);
        const QRect text = QFontMetrics(font).boundingRect(QRect(0, 0, textWidth, 1000), Qt::TextWordWrap, notice);
        EXPECT_LE(text.width(), textWidth);
        EXPECT_LE(text.height(), pill.height() - 20);
    }
}

// A toast that would cover the HUD's card goes below it, and back where it was once the card goes.
TEST_F(ToastManagerTest, AToastKeepsClearOfTheCard)
{
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    QRect card(available.center().x() - 160, available.top() + 12, 320, 96);
    manager.keepClearOf([&card] { return card; });
    manager.show(QStringLiteral("Rewrite mode: Transcription only"), nullptr, 2.0);
    ToastWindow *toast = manager.currentToast();
    EXPECT_EQ(toast->pillRect().translated(toast->pos()).top(), card.bottom() + 1 + 8);
    // The card grows: the toast moves with it once told.
    card.setHeight(140);
    manager.placeToasts();
    EXPECT_EQ(toast->pillRect().translated(toast->pos()).top(), card.bottom() + 1 + 8);
    // Gone, or somewhere the pill isn't: the toast's own place.
    for (const QRect &elsewhere : {QRect(), QRect(available.left(), available.top(), 40, 300)}) {
        card = elsewhere;
        manager.placeToasts();
        EXPECT_EQ(toast->y(), available.top() + ToastWindow::topOffset);
    }
    manager.keepClearOf({});
}

TEST_F(ToastManagerTest, ANewToastReplacesTheOldWhichFadesOut)
{
    manager.show(QStringLiteral("First"), nullptr, 2.0);
    QPointer<ToastWindow> first = manager.currentToast();
    ASSERT_TRUE(waitUntil([&] { return first->windowOpacity() == 1.0; }, 5s));
    manager.show(QStringLiteral("Second"), nullptr, 2.0);
    QPointer<ToastWindow> second = manager.currentToast();
    EXPECT_NE(first, second);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isDismissing());
    EXPECT_TRUE(first->isVisible()) << "kept while it fades";
    EXPECT_TRUE(waitUntil([&] { return !first; }, 5s));
    EXPECT_TRUE(second->isVisible());
    EXPECT_FALSE(second->isDismissing());
}

TEST_F(ToastManagerTest, TheDurationEndsTheToast)
{
    manager.show(QStringLiteral("Brief"), nullptr, 0.3);
    QPointer<ToastWindow> toast = manager.currentToast();
    EXPECT_TRUE(toast->isVisible());
    EXPECT_TRUE(waitUntil([&] { return !toast; }, 10s));
}

TEST_F(ToastManagerTest, ATapRunsTheActionOnceAndDismisses)
{
    for (bool compositing : {true, false}) {
        SCOPED_TRACE(compositing ? "compositing" : "no compositor");
        shape.compositing = compositing;
        int taps = 0;
        manager.show(
            QStringLiteral("Saved for Editor"), [&taps] { ++taps; }, 60.0);
        QPointer<ToastWindow> toast = manager.currentToast();
        const QPoint centre = toast->pillRect().center();
        QTest::mouseClick(toast, Qt::LeftButton, {}, centre);
        if (toast)
            QTest::mouseClick(toast, Qt::LeftButton, {}, centre);
        EXPECT_EQ(taps, 1);
        // Gone long before its own 60 s.
        EXPECT_TRUE(waitUntil([&] { return !toast; }, 5s));
        EXPECT_EQ(taps, 1);
    }
}

namespace {

// Rows of the image with white text ink inside `area`, grouped into bands (the drawn lines), each
// with its leftmost and rightmost ink column.
struct InkBand
{
    int top = 0;
    int bottom = 0;
    int left = INT_MAX;
    int right = -1;
};

bool isInk(const QColor &color)
{
    return color.alpha() > 200 && color.red() > 235 && color.green() > 235 && color.blue() > 235;
}

QList<InkBand> inkBands(const QImage &image, const QRect &area)
{
    QList<InkBand> bands;
    bool inBand = false;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        int left = INT_MAX;
        int right = -1;
        for (int x = area.left(); x <= area.right(); ++x) {
            if (isInk(image.pixelColor(x, y))) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
        }
        if (right < 0) {
            inBand = false;
            continue;
        }
        if (!inBand)
            bands.append(InkBand {y, y});
        inBand = true;
        InkBand &band = bands.last();
        band.bottom = y;
        band.left = std::min(band.left, left);
        band.right = std::max(band.right, right);
    }
    return bands;
}

// The ink width of a text drawn alone, white on the pill's black, in the toast's font for its
// device.
int inkWidthAlone(const QString &text, const QFont &font, qreal ratio)
{
    QImage image(QSize(800, 60) * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(QColor(0, 0, 0, int(255 * 0.75)));
    {
        QPainter painter(&image);
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(QPointF(10, 40), text);
    }
    const QList<InkBand> bands = inkBands(image, image.rect());
    int left = INT_MAX;
    int right = -1;
    for (const InkBand &band : bands) {
        left = std::min(left, band.left);
        right = std::max(right, band.right);
    }
    return right < 0 ? 0 : right - left + 1;
}

} // namespace

// Messages around the length where a line is full, plain and with the chevron, in both
// appearances: every word is laid out, and the pill as drawn shows each line whole, inside it.
TEST_F(ToastManagerTest, EveryWordIsDrawnInsideThePillAroundTheWrapPoint)
{
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(40, 40, 42));
    dark.setColor(QPalette::WindowText, QColor(235, 235, 235));
    const QPalette original = QGuiApplication::palette();
    const auto restore = qScopeGuard([original] { QGuiApplication::setPalette(original); });
    // From the notices users see, one letter at a time past the point where a line is full.
    const QStringList starts {QStringLiteral("Cleanup for Notes Receiver"), QStringLiteral("Polish for Notes Receiver"),
                              QStringLiteral("Saved for Notes Receiver"), QStringLiteral("Clarify for Notes Receiver"),
                              QStringLiteral("Typing stopped: text is in History")};
    for (const bool darkAppearance : {false, true}) {
        QGuiApplication::setPalette(darkAppearance ? dark : original);
        for (const bool tappable : {false, true}) {
            for (const QString &start : starts) {
                bool wrapped = false;
                int pastWrap = 0;
                QString message = start;
                for (int added = 0; pastWrap < 3 && added < 60; ++added) {
                    SCOPED_TRACE((darkAppearance ? "dark, " : "light, ")
                                 + std::string(tappable ? "tappable: " : "plain: ") + message.toStdString());
                    manager.show(message, tappable ? std::function<void()>([] {}) : nullptr, 60.0);
                    ToastWindow *toast = manager.currentToast();
                    const QStringList lines = toast->lines();
                    ASSERT_FALSE(lines.isEmpty());
                    EXPECT_EQ(lines.join(QLatin1Char(' ')), message) << "a word went missing";
                    const QRect pill = toast->pillRect();
                    const QRectF text = toast->textRect();
                    EXPECT_TRUE(QRectF(pill).marginsRemoved(QMarginsF(16, 10, 16, 10)).contains(text));
                    EXPECT_TRUE(toast->rect().contains(pill));

                    const qreal ratio = toast->devicePixelRatioF();
                    const QImage image = toast->grab().toImage();
                    const QRect scaledPill(pill.topLeft() * ratio, pill.size() * ratio);
                    const QRect scaledText(
                        QPoint(std::floor(text.left() * ratio) - 1, std::floor(text.top() * ratio) - 1),
                        QPoint(std::ceil(text.right() * ratio) + 1, std::ceil(text.bottom() * ratio) + 1));
                    // All the text's ink is in the text's own area (a pixel of antialiasing around it).
                    for (const InkBand &band : inkBands(image, scaledPill)) {
                        EXPECT_TRUE(
                            scaledText.contains(QRect(QPoint(band.left, band.top), QPoint(band.right, band.bottom))))
                            << "ink at " << band.left << "," << band.top << " to " << band.right << "," << band.bottom;
                    }
                    QFont font = toast->font();
                    font.setPixelSize(13);
                    font.setWeight(QFont::Medium);
                    const QFont deviceFont(font, toast);
                    const qreal lineHeight = text.height() / lines.size();
                    for (int i = 0; i < lines.size(); ++i) {
                        SCOPED_TRACE("line " + std::to_string(i + 1));
                        // Each line as wide as drawn alone: nothing of it cut off or left out.
                        const QRect band(scaledText.left(), int((text.top() + i * lineHeight) * ratio),
                                         scaledText.width(), int(lineHeight * ratio));
                        int left = INT_MAX;
                        int right = -1;
                        for (const InkBand &ink : inkBands(image, band)) {
                            left = std::min(left, ink.left);
                            right = std::max(right, ink.right);
                        }
                        ASSERT_GE(right, 0) << "no ink";
                        EXPECT_NEAR(right - left + 1, inkWidthAlone(lines.at(i), deviceFont, ratio), 1);
                    }
                    if (lines.size() > 1) {
                        wrapped = true;
                        ++pastWrap;
                    }
                    message += QStringLiteral("iouaebcdfghkmnprstvwyz").at(added % 22);
                }
                EXPECT_TRUE(wrapped) << start.toStdString();
            }
        }
    }
}

// Past four lines the last one ends in "…": a shortened message is never silent.
TEST_F(ToastManagerTest, AMessageBeyondFourLinesEndsInAnEllipsis)
{
    const QString message
        = QStringLiteral("Keyboard access was refused, so the text is on the clipboard. Dictate again "
                         "to be asked again. This notice goes on for longer than any the application "
                         "shows, far longer, to fill more lines than a toast holds.");
    manager.show(message, nullptr, 60.0);
    const QStringList lines = manager.currentToast()->lines();
    ASSERT_EQ(lines.size(), ToastWindow::maxLines);
    EXPECT_TRUE(lines.last().endsWith(QChar(0x2026)));
    const QString shown = lines.join(QLatin1Char(' ')).chopped(1);
    EXPECT_TRUE(message.startsWith(shown)) << shown.toStdString();
    EXPECT_LE(manager.currentToast()->pillRect().width(), ToastWindow::panelSize.width());
}
