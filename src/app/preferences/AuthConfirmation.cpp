#include "app/preferences/AuthConfirmation.h"

#include "platform/SignalOrTimeout.h"
#include "service/AuthenticationManager.h"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

namespace quill {

namespace {

QPointer<QMessageBox> s_open;

// Enough for any real address or name; more would only push the question off the screen.
constexpr qsizetype longestAccount = 120;

// The account on one line as it would be read: line breaks, direction overrides and invisible
// characters, which could hide or reorder part of it, show as U+FFFD.
QString shownAccount(const QString &account)
{
    QString shown;
    qsizetype characters = 0;
    for (const char32_t c : account.toUcs4()) {
        if (++characters > longestAccount) {
            shown += QChar(0x2026);
            break;
        }
        const QChar::Category category = QChar::category(c);
        const bool hidden = category == QChar::Other_Control || category == QChar::Other_Format
            || category == QChar::Separator_Line || category == QChar::Separator_Paragraph;
        if (hidden)
            shown += QChar(QChar::ReplacementCharacter);
        else
            shown += QString::fromUcs4(&c, 1);
    }
    return shown;
}

} // namespace

QString signInAccountLine(const QString &account, AccountField field)
{
    if (account.isEmpty())
        return {};
    const QString shown = shownAccount(account);
    switch (field) {
    case AccountField::email:
        return QStringLiteral("E-mail address: ") + shown;
    case AccountField::name:
        return QStringLiteral("Name: ") + shown;
    case AccountField::unknown:
        break;
    }
    return QStringLiteral("Account: ") + shown;
}

QMessageBox *openSignInConfirmation() { return s_open; }

QCoro::Task<bool> confirmSignInAccount(QPointer<QWidget> window, QString account, AccountField field)
{
    // The account's text is the service's, whoever made the account chose it: it must read as
    // written, never as markup that could hide or restyle part of it.
    auto *box = new QMessageBox(window);
    box->setIcon(QMessageBox::Question);
    box->setWindowTitle(QStringLiteral("Confirm Sign-In"));
    box->setTextFormat(Qt::PlainText);
    box->setText(account.isEmpty()
                     ? QStringLiteral("Sign in to an account without an e-mail address or name?")
                     : QStringLiteral("Sign in to this account?\n\n") + signInAccountLine(account, field));
    box->setObjectName(QStringLiteral("signInConfirmation"));
    box->setInformativeText(QStringLiteral(
        "The browser returned a sign-in that Quillbend Parlex can't match to the one you started. Continue only "
        "if you just signed in with this account; otherwise your dictations would go to someone else's account."));
    // The informative text's label takes the automatic format whatever the box's is.
    for (QLabel *label : box->findChildren<QLabel *>())
        label->setTextFormat(Qt::PlainText);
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
