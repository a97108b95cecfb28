// Asks the user whether dictations may read the text on screen. The desktop has no such permission,
// so the consent is ours to ask and to record; "Allow" also switches the accessibility interface on.
#pragma once

#include <QDialog>

namespace quill {

class Permissions;

class ScreenTextConsentDialog : public QDialog
{
    Q_OBJECT
public:
    // Window-modal over `parent`, deleted when closed: show it with open(), never exec().
    ScreenTextConsentDialog(Permissions &permissions, QWidget *parent);

Q_SIGNALS:
    // Once, after the user chose; false also when the dialog was closed.
    void answered(bool granted);

private:
    void allow();

    Permissions &m_permissions;
    bool m_answered = false;
};

} // namespace quill
