/*
 * Builds the window-modal consent dialog and turns the user's choice into exactly one `answered`
 * signal. The Allow button runs `allow()`, which records consent, switches the accessibility
 * interface on if needed, emits `answered(true)` and accepts. Every other way the dialog finishes
 * (Don't Allow, Escape, closing the window) reaches the `finished` handler, which emits
 * `answered(false)`. The `m_answered` flag keeps the two paths from both signalling.
 */
#include "app/preferences/ScreenTextConsentDialog.h"

#include "hud/HudButton.h"
#include "platform/Permissions.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace quill {

ScreenTextConsentDialog::ScreenTextConsentDialog(Permissions &permissions, QWidget *parent)
    : QDialog(parent)
    , m_permissions(permissions)
{
    setWindowTitle(tr("Screen Text"));
    setWindowModality(Qt::WindowModal);
    // Once closed, the dialog deletes itself, so callers must not use its pointer after `answered`
    // has fired.
    setAttribute(Qt::WA_DeleteOnClose);

    auto *title = new QLabel(tr("Allow Quillbend Parlex to read the text on your screen?"), this);
    QFont titleFont = title->font();
    titleFont.setPixelSize(15);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    title->setWordWrap(true);

    auto *body = new QLabel(
        tr("When you dictate, Quillbend Parlex reads the text in a screenshot of the window in front, and other "
           "applications' text through the desktop's accessibility interface. That text goes with the dictation "
           "to the Quillbend service, so the result fits what you are writing.\n\n"
           "Whatever you choose here, text you copied in the last 10 seconds also goes with a dictation by default, "
           "unless a password manager marked it secret. Preferences \u2192 Dictation \u2192 Clipboard changes that.\n\n"
           "Allowing this also switches the desktop's accessibility interface on for your user account, and it "
           "stays on. Qt programs that are already running must be restarted before their text can be read."),
        this);
    body->setWordWrap(true);
    // Plain text, so characters in the translated body are never read as markup.
    body->setTextFormat(Qt::PlainText);

    auto *buttons = new QDialogButtonBox(this);
    QPushButton *allowButton = buttons->addButton(tr("Allow"), QDialogButtonBox::AcceptRole);
    buttons->addButton(tr("Don't Allow"), QDialogButtonBox::RejectRole);
    // Enter picks Allow.
    allowButton->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &ScreenTextConsentDialog::allow);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // `finished` also fires after `allow()` calls `accept()`; the flag is what stops a second,
    // false answer there.
    connect(this, &QDialog::finished, this, [this](int) {
        if (m_answered)
            return;
        m_answered = true;
        Q_EMIT answered(false);
    });

    // The onboarding's symbol for screen context, in the accent colour.
    auto *symbol = new QLabel(this);
    // The colour is read once, here; the pixmap keeps it on a later palette change.
    symbol->setPixmap(hudSymbol(QStringLiteral("rectangle.dashed.badge.record"), 40,
                                palette().color(QPalette::Highlight), devicePixelRatioF()));
    symbol->setFixedSize(40, 40);

    auto *text = new QVBoxLayout;
    text->setSpacing(10);
    text->addWidget(title);
    text->addWidget(body);
    auto *content = new QHBoxLayout;
    content->setSpacing(16);
    content->addWidget(symbol, 0, Qt::AlignTop);
    content->addLayout(text, 1);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 16);
    layout->addLayout(content);
    layout->addSpacing(12);
    layout->addWidget(buttons);
    // A window's layout ignores how tall wrapped text gets at a width: ask it for that height.
    constexpr int width = 480;
    // The width is fixed first, so the height is the one that fits all wrapped lines at 480
    // pixels.
    setFixedSize(width, layout->totalHeightForWidth(width));
}

void ScreenTextConsentDialog::allow()
{
    if (m_answered)
        return;
    // Set before anything else, so the `finished` handler reached through `accept()` below finds
    // the dialog already answered.
    m_answered = true;
    m_permissions.recordScreenTextConsent(true);
    // The interface is only switched on when it is off.
    if (!m_permissions.isAtSpiEnabled())
        m_permissions.enableAtSpi();
    Q_EMIT answered(true);
    // The signal goes out before `accept()` closes the dialog and starts its deletion.
    accept();
}

} // namespace quill
