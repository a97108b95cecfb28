// A top-level window of the shell (preferences, onboarding): made once, hidden when closed and
// kept with its state, and telling the shell when the user closes it.
#pragma once

#include <QWidget>

namespace quill {

class ShellWindow final : public QWidget
{
    Q_OBJECT

public:
    ShellWindow(const QString &title, QSize size, bool minimizable, QWidget *parent = nullptr);

Q_SIGNALS:
    void closing();

protected:
    void closeEvent(QCloseEvent *event) override;
};

} // namespace quill
