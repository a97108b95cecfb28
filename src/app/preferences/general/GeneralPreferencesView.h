// The General tab of the preferences: the six shortcuts with their recorder windows, hold or
// toggle, launch at login, the update channel and a check for updates. Thin widgets over
// GeneralPreferencesViewModel; the recorder window it opens lives as long as its recorder.
#pragma once

#include "app/preferences/general/GeneralPreferencesViewModel.h"
#include "app/preferences/general/HotkeyRecorderWindow.h"

#include <QLabel>
#include <QMap>
#include <QPointer>
#include <QWidget>

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace quill {

class RadioGroup;

// A shortcut in a monospaced font on a rounded grey plate; a missing one in the secondary colour.
class ShortcutBadge : public QLabel
{
    Q_OBJECT

public:
    explicit ShortcutBadge(QWidget *parent = nullptr);
    void setBadge(const GeneralPreferencesViewModel::Badge &badge);
    bool isConfigured() const { return m_configured; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool m_configured = false;
};

class GeneralPreferencesView : public QWidget
{
    Q_OBJECT

public:
    explicit GeneralPreferencesView(GeneralPreferencesViewModel::Services services, QWidget *parent = nullptr);
    ~GeneralPreferencesView() override;

    GeneralPreferencesViewModel &viewModel() const { return *m_viewModel; }

    // What tests and the eye look at.
    ShortcutBadge *badge(HotkeyType type) const { return m_badges.value(type); }
    QPushButton *changeButton(HotkeyType type) const { return m_changeButtons.value(type); }
    QLabel *dictationCaption() const { return m_dictationCaption; }
    QCheckBox *behaviorToggle() const { return m_behavior; }
    QCheckBox *launchAtLoginToggle() const { return m_launchAtLogin; }
    RadioGroup *updateChannelPicker() const { return m_channels; }
    QLabel *updateChannelCaption() const { return m_channelCaption; }
    QPushButton *checkForUpdatesButton() const { return m_checkForUpdates; }
    // The desktop's part in the shortcuts, and the commands to bind with their copy buttons.
    QLabel *desktopNote() const { return m_desktopNote; }
    QList<QLineEdit *> commandFields() const { return m_commandFields; }
    QList<QPushButton *> copyButtons() const { return m_copyButtons; }
    // The open recorder's window, while there is one.
    HotkeyRecorderWindow *recorderWindow() const { return m_recorderWindow; }

public Q_SLOTS:
    void refresh();

private:
    QWidget *buildHotkeys();
    QWidget *buildStartup();
    QWidget *buildUpdates();
    QLayout *shortcutRow(HotkeyType type, QWidget *title, QWidget *parent);
    void openRecorderWindow(HotkeyRecorder *recorder);

    GeneralPreferencesViewModel *m_viewModel;
    QMap<HotkeyType, ShortcutBadge *> m_badges;
    QMap<HotkeyType, QPushButton *> m_changeButtons;
    QLabel *m_dictationCaption = nullptr;
    QCheckBox *m_behavior = nullptr;
    QCheckBox *m_launchAtLogin = nullptr;
    RadioGroup *m_channels = nullptr;
    QLabel *m_channelCaption = nullptr;
    QPushButton *m_checkForUpdates = nullptr;
    QLabel *m_desktopNote = nullptr;
    QWidget *m_commands = nullptr;
    QList<QLabel *> m_commandTitles;
    QList<QLineEdit *> m_commandFields;
    QList<QPushButton *> m_copyButtons;
    QPointer<HotkeyRecorderWindow> m_recorderWindow;
};

} // namespace quill
