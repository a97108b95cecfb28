// The question put to the user when a sign-in callback came back without the sign-in's own
// state: anyone can hand the application such an address, so the account it signs into is
// named and the user decides. Cancel is the default.
#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

class QMessageBox;

namespace quill {

// "Sign in as <account>?"
QString signInConfirmationText(const QString &account);

// Asks over the window (window-modal); true only for "Sign In". Nobody answering within the
// sign-in's own time is a refusal.
QCoro::Task<bool> confirmSignInAccount(QPointer<QWidget> window, QString account);

// The confirmation shown now, if any: for tests and screenshots.
QMessageBox *openSignInConfirmation();

} // namespace quill
