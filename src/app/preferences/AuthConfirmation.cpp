#include "app/preferences/AuthConfirmation.h"

#include "platform/SignalOrTimeout.h"
#include "service/AuthenticationManager.h"

#include <QMessageBox>
#include <QPushButton>

namespace quill {

namespace {

QPointer<QMessageBox> s_open;

} // namespace

QString signInConfirmationText(const QString &account)
{
    if (account.isEmpty())
        return QStringLiteral("Sign in to an account without an e-mail address?");
    return QStringLiteral("Sign in as %1?").arg(account);
}

QMessageBox *openSignInConfirmation() { return s_open; }

QCoro::Task<bool> confirmSignInAccount(QPointer<QWidget> window, QString account)
{
    auto *box = new QMessageBox(QMessageBox::Question, QStringLiteral("Confirm Sign-In"),
                                signInConfirmationText(account), QMessageBox::NoButton, window);
    box->setObjectName(QStringLiteral("signInConfirmation"));
    box->setInformativeText(QStringLiteral(
        "The browser returned a sign-in that Quillbend Parlex can't match to the one you started. Continue only "
        "if you just signed in with this account; otherwise your dictations would go to someone else's account."));
    QPushButton *signIn = box->addButton(QStringLiteral("Sign In"), QMessageBox::AcceptRole);
    QPushButton *cancel = box->addButton(QMessageBox::Cancel);
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    s_open = box;
    SignalOrTimeout answered(
        box, &QMessageBox::finished,
        std::chrono::duration_cast<std::chrono::milliseconds>(AuthenticationManager::signInTimeout));
    box->open();
    box->raise();
    box->activateWindow();
    const QPointer<QMessageBox> guard(box);
    const bool inTime = co_await answered;
    if (!guard)
        co_return false;
    const bool confirmed = inTime && box->clickedButton() == signIn;
    box->hide();
    box->deleteLater();
    co_return confirmed;
}

} // namespace quill
