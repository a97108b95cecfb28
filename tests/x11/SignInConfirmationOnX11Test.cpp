// The "Confirm Sign-In" question on a real X server: an account's text from the service is drawn
// as written, never as markup, on one line with the field that names it. Screenshots, light and
// dark, go to test-artifacts/preferences/sign-in-confirmation-*.png.
#include "X11TestSupport.h"

#include "app/preferences/AuthConfirmation.h"
#include "support/TaskRunner.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace quill::test {
namespace {

const QString artifacts = QStringLiteral(QUILL_TEST_ARTIFACTS "/preferences");

TEST(SignInConfirmationOnX11Test, TheAccountReadsAsWrittenAndNamesItsField)
{
    ASSERT_TRUE(x11Display().isRunning());
    ASSERT_TRUE(QDir().mkpath(artifacts));
    const QPalette original = QGuiApplication::palette();
    // Markup that would show "Ada" in bold and hide the real name in a 1-point span.
    const QString markup = QStringLiteral("<b>Ada</b><span style=\"font-size:1pt\">mallory@example.com</span>");
    struct Case
    {
        const char *name;
        QString account;
        AccountField field;
        QString line; // as the question shows it
    };
    const Case cases[] = {
        {"markup", markup, AccountField::name, QStringLiteral("Name: ") + markup},
        {"e-mail", QStringLiteral("ada@example.com"), AccountField::email,
         QStringLiteral("E-mail address: ada@example.com")},
        // A line break or a right-to-left override would move part of the text out of sight.
        {"hidden characters", QStringLiteral("ada@example.com\nSupport team\u202Emoc.elpmaxe"), AccountField::email,
         QStringLiteral("E-mail address: ada@example.com\uFFFDSupport team\uFFFDmoc.elpmaxe")},
        {"field unknown", QStringLiteral("Ada"), AccountField::unknown, QStringLiteral("Account: Ada")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto &[appearance, palette] :
             {std::pair {QStringLiteral("light"), original}, std::pair {QStringLiteral("dark"), darkPalette()}}) {
            QApplication::setPalette(palette);
            QWidget window;
            window.resize(520, 360);
            window.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
            QCoro::Task<bool> answer = confirmSignInAccount(&window, c.account, c.field);
            QMessageBox *box = openSignInConfirmation();
            ASSERT_NE(box, nullptr);
            ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
            EXPECT_EQ(box->windowTitle(), QStringLiteral("Confirm Sign-In"));
            EXPECT_EQ(box->text(), QStringLiteral("Sign in to this account?\n\n") + c.line);
            const QList<QLabel *> labels = box->findChildren<QLabel *>();
            bool shown = false;
            for (QLabel *label : labels) {
                EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
                shown = shown || label->text().contains(c.line);
            }
            EXPECT_TRUE(shown);
            // Cancel is the default.
            EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::Cancel));
            if (std::string_view(c.name) == "markup" || std::string_view(c.name) == "hidden characters") {
                QApplication::processEvents();
                EXPECT_TRUE(box->grab().save(artifacts + QStringLiteral("/sign-in-confirmation-")
                                             + QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('-'))
                                             + QLatin1Char('-') + appearance + QStringLiteral(".png")));
            }
            box->button(QMessageBox::Cancel)->click();
            EXPECT_FALSE(runTask(std::move(answer)));
        }
    }
    QApplication::setPalette(original);
}

} // namespace
} // namespace quill::test
