// The question put to the user about a sign-in account the application can't vouch for: the
// account is named, with the field the service named it by, and the user decides. Cancel is the
// default. Every text from outside is drawn as it is, never as markup.
#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

class QMessageBox;

namespace quill {

// Which of the account's fields names it.
enum class AccountField {
    email,
    name,
    unknown, // the caller can't say which
};

// The line that names the account: "E-mail address: <account>", "Name: <account>" or
// "Account: <account>", the account on one line, its hidden characters shown as U+FFFD and
// cut short past 120 characters; empty without an account.
QString signInAccountLine(const QString &account, AccountField field);

// Asks over the window (window-modal); true only for "Sign In". Nobody answering within the
// sign-in's own time is a refusal.
QCoro::Task<bool> confirmSignInAccount(QPointer<QWidget> window, QString account,
                                       AccountField field = AccountField::unknown);

// The confirmation shown now, if any: for tests and screenshots.
QMessageBox *openSignInConfirmation();

} // namespace quill
