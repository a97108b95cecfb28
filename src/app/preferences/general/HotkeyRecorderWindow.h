// The shortcut recorder's window: a small window on top of the others with only a close button,
// a prompt, the framed recorder that takes every key, and Save, Cancel and Clear. Thin widgets
// over HotkeyRecorder; no keyboard grab: the keys come to the window while it is active, and
// the hotkey manager's shortcuts are suspended meanwhile. Closing it is Cancel.
#pragma once

#include "app/preferences/general/HotkeyRecorder.h"

#include <QPointer>
#include <QWidget>

#include <chrono>

class QLabel;
class QPushButton;

namespace quill {

// The framed area that records: every key pressed while it has the focus is its own, Tab,
// Escape, Return and the application's shortcuts included.
class HotkeyRecorderView : public QWidget
{
    Q_OBJECT

public:
    explicit HotkeyRecorderView(HotkeyRecorder *recorder, QWidget *parent = nullptr);

    // The frame's colour says whether it has the keyboard: blue from the start, grey once it lost
    // the focus.
    bool showsFocusBorder() const { return m_focusBorder; }

protected:
    bool event(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QPointer<HotkeyRecorder> m_recorder;
    bool m_focusBorder = true;
};

class HotkeyRecorderWindow : public QWidget
{
    Q_OBJECT

public:
    static constexpr QSize contentSize {400, 250};
    // From the window's making to the recorder taking the keyboard.
    static constexpr std::chrono::milliseconds focusDelay {200};

    // Laid out, centred and armed, but not shown: the caller shows and activates it.
    explicit HotkeyRecorderWindow(HotkeyRecorder *recorder, QWidget *parent = nullptr);
    ~HotkeyRecorderWindow() override;

    HotkeyRecorder *recorder() const { return m_recorder; }
    QLabel *instructionLabel() const { return m_instruction; }
    HotkeyRecorderView *recorderView() const { return m_view; }
    QPushButton *saveButton() const { return m_save; }
    QPushButton *cancelButton() const { return m_cancel; }
    QPushButton *clearButton() const { return m_clear; }

protected:
    bool event(QEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void refresh();
    void recorderEnded();
    void setSuspended(bool suspended);

    QPointer<HotkeyRecorder> m_recorder;
    QLabel *m_instruction;
    HotkeyRecorderView *m_view;
    QPushButton *m_save;
    QPushButton *m_cancel;
    QPushButton *m_clear;
};

} // namespace quill
