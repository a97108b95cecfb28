/*
 * Builds the recorder's window from fixed frames and wires its three buttons to the recorder's
 * save, cancel and clear. HotkeyRecorderView takes every key while it has the focus and passes the
 * key code, scan code and modifiers to the recorder. Activating the window suspends the hotkey
 * manager's shortcuts through the recorder; deactivating, hiding or destroying it resumes them.
 * When the recorder emits ended the window drops the focus and hides, and closing it with the
 * close button cancels a recorder that has not ended. Both widgets hold the recorder through
 * QPointer and check it for null before use.
 */
#include "app/preferences/general/HotkeyRecorderWindow.h"

#include "app/preferences/TranscriptionWidgets.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

namespace quill {

namespace {

// The frames of the window's content, in its 400 × 250 area with the origin at the top left.
constexpr QRect instructionFrame(20, 30, 360, 40);
constexpr QRect recorderFrame(50, 90, 300, 60);
// The buttons share one row at y 198: Clear on the left, Cancel and then Save on the right, each
// 80 × 32 inside the 400 × 250 content size.
constexpr QRect saveFrame(290, 198, 80, 32);
constexpr QRect cancelFrame(200, 198, 80, 32);
constexpr QRect clearFrame(30, 198, 80, 32);

QPushButton *button(const QString &title, const char *name, const QRect &frame, QWidget *parent)
{
    auto *result = new QPushButton(title, parent);
    result->setObjectName(QLatin1String(name));
    result->setGeometry(frame);
    // A click leaves the keyboard with the recorder.
    result->setFocusPolicy(Qt::TabFocus);
    result->setAutoDefault(false);
    return result;
}

} // namespace

HotkeyRecorderView::HotkeyRecorderView(HotkeyRecorder *recorder, QWidget *parent)
    : QWidget(parent)
    , m_recorder(recorder)
{
    setObjectName(QStringLiteral("hotkeyRecorderView"));
    // StrongFocus lets both Tab and a click bring the keyboard to the view. Input methods are off
    // so each key arrives as a plain key press, not composed text.
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled, false);
    if (recorder)
        connect(recorder, &HotkeyRecorder::changed, this, qOverload<>(&QWidget::update));
}

bool HotkeyRecorderView::event(QEvent *event)
{
    switch (event->type()) {
    case QEvent::ShortcutOverride:
        // Ours before any shortcut of the window or the application: Ctrl+W is recorded.
        event->accept();
        return true;
    case QEvent::KeyPress: {
        // Before the focus moves on: Tab and Shift+Tab are keys like any other here.
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
            // Handled in event() because QWidget::event would otherwise spend Tab and Backtab on
            // moving the focus before keyPressEvent sees them.
            keyPressEvent(key);
            return true;
        }
        break;
    }
    default:
        break;
    }
    return QWidget::event(event);
}

void HotkeyRecorderView::keyPressEvent(QKeyEvent *event)
{
    if (m_recorder)
        m_recorder->keyPressed(event->key(), event->nativeScanCode(), event->modifiers());
    // Accepted even without a recorder, so no key falls through to the parent widgets.
    event->accept();
}

// Releases are swallowed too; the recorder only looks at presses.
void HotkeyRecorderView::keyReleaseEvent(QKeyEvent *event) { event->accept(); }

void HotkeyRecorderView::focusInEvent(QFocusEvent *event)
{
    // The flag starts true, so the frame is already blue before the delayed focus arrives.
    m_focusBorder = true;
    update();
    QWidget::focusInEvent(event);
}

void HotkeyRecorderView::focusOutEvent(QFocusEvent *event)
{
    m_focusBorder = false;
    update();
    QWidget::focusOutEvent(event);
}

void HotkeyRecorderView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor border = m_focusBorder ? TranscriptionColors::blue(palette()) : palette().color(QPalette::Mid);
    QPainterPath frame;
    // Inset by one pixel so the 2-pixel pen is not clipped at the widget's edges.
    frame.addRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 8, 8);
    painter.fillPath(frame, palette().color(QPalette::Base));
    painter.setPen(QPen(border, 2));
    painter.drawPath(frame);

    if (!m_recorder)
        return;
    // 16 of the window's units, as its 400 × 250 are: pixels, not printer's points.
    QFont font = this->font();
    font.setPixelSize(16);
    painter.setFont(font);
    painter.setPen(palette().color(QPalette::WindowText));
    const QString &text = m_recorder->displayText();
    // Measured against an empty rect so multi-line text such as the two-line prompt gets its full
    // size, then centred by hand in the view.
    const QSize size = QFontMetrics(font).boundingRect(QRect(), Qt::AlignCenter, text).size();
    const QRect box((width() - size.width()) / 2, (height() - size.height()) / 2, size.width(), size.height());
    painter.drawText(box, Qt::AlignCenter, text);
}

HotkeyRecorderWindow::HotkeyRecorderWindow(HotkeyRecorder *recorder, QWidget *parent)
    : QWidget(parent, Qt::Window)
    , m_recorder(recorder)
{
    setObjectName(QStringLiteral("hotkeyRecorderWindow"));
    // Titled with a close button only, above the other windows.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint
                   | Qt::WindowStaysOnTopHint);
    setFixedSize(contentSize);
    // Without a recorder the window still builds, with an empty title and instruction and no
    // button connected.
    setWindowTitle(recorder ? recorder->title() : QString());

    m_instruction = new QLabel(recorder ? recorder->instruction() : QString(), this);
    m_instruction->setObjectName(QStringLiteral("instruction"));
    m_instruction->setTextFormat(Qt::PlainText);
    m_instruction->setAlignment(Qt::AlignCenter);
    m_instruction->setGeometry(instructionFrame);

    m_view = new HotkeyRecorderView(recorder, this);
    m_view->setGeometry(recorderFrame);

    m_save = button(QStringLiteral("Save"), "save", saveFrame, this);
    m_cancel = button(QStringLiteral("Cancel"), "cancel", cancelFrame, this);
    m_clear = button(QStringLiteral("Clear"), "clear", clearFrame, this);
    if (recorder) {
        connect(m_save, &QPushButton::clicked, recorder, &HotkeyRecorder::save);
        connect(m_cancel, &QPushButton::clicked, recorder, &HotkeyRecorder::cancel);
        connect(m_clear, &QPushButton::clicked, recorder, &HotkeyRecorder::clear);
        connect(recorder, &HotkeyRecorder::changed, this, &HotkeyRecorderWindow::refresh);
        connect(recorder, &HotkeyRecorder::ended, this, &HotkeyRecorderWindow::recorderEnded);
    }
    // Run once here so Save starts disabled until a combination is recorded.
    refresh();

    // Centred on the parent's screen, or on the primary one without a parent. For example, an
    // available area of 1920 × 1080 at the origin has its centre at (959, 539), and the window's
    // rect centre is (199, 124), so it moves to (760, 415). With no screen it stays where it is.
    const QScreen *screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
    if (screen)
        move(screen->availableGeometry().center() - rect().center());

    // Keys go to the recorder without a click.
    QTimer::singleShot(focusDelay, this, [this] { m_view->setFocus(Qt::OtherFocusReason); });
}

// Gives the shortcuts back if the window goes while still active; nothing happens if the recorder
// is already gone or nothing is suspended.
HotkeyRecorderWindow::~HotkeyRecorderWindow() { setSuspended(false); }

void HotkeyRecorderWindow::refresh() { m_save->setEnabled(m_recorder && m_recorder->isSaveEnabled()); }

void HotkeyRecorderWindow::recorderEnded()
{
    // The focus is cleared first so the view turns grey and stops taking keys while the window
    // hides.
    if (QWidget *focused = focusWidget())
        focused->clearFocus();
    hide();
}

void HotkeyRecorderWindow::setSuspended(bool suspended)
{
    if (m_recorder)
        m_recorder->setShortcutsSuspended(suspended);
}

bool HotkeyRecorderWindow::event(QEvent *event)
{
    // Activation, not showing or focus, decides: a shown window behind another one lets the
    // shortcuts work again.
    if (event->type() == QEvent::WindowActivate)
        setSuspended(true);
    else if (event->type() == QEvent::WindowDeactivate)
        setSuspended(false);
    return QWidget::event(event);
}

void HotkeyRecorderWindow::hideEvent(QHideEvent *event)
{
    setSuspended(false);
    QWidget::hideEvent(event);
}

void HotkeyRecorderWindow::closeEvent(QCloseEvent *event)
{
    // The close button cancels: otherwise whoever opened the window would wait for it forever.
    if (m_recorder && !m_recorder->isEnded())
        m_recorder->cancel();
    // Always accepted, so the close goes ahead whether or not a cancel was sent.
    event->accept();
}

} // namespace quill
