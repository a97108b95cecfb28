/*
 * Builds the account preferences tab once: a status group, a sign-in group and a collapsible
 * manual key section, plus the button and badge widgets they use. Construction wires each control
 * straight to an AuthViewModel slot, and the view never changes account state itself. Each
 * AuthViewModel::changed signal runs refresh, which reads the model's accessors and only shows,
 * hides, enables and retexts the widgets built up front. On a palette change, applyColors first
 * recomputes the colours that were captured as fixed values, then refresh runs. The builders must
 * run before applyColors and refresh, which dereference the member pointers the builders set.
 */
#include "app/preferences/account/AuthView.h"

#include "app/preferences/AuthConfirmation.h"

#include "app/preferences/PreferencesWidgets.h"
#include "app/preferences/TranscriptionWidgets.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace quill {

namespace {

// Installs a margin-free horizontal layout on parent, so the row's children sit flush with the
// widget's edges; spacing is the gap between items.
QHBoxLayout *tightRow(QWidget *parent, int spacing)
{
    auto *row = new QHBoxLayout(parent);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(spacing);
    return row;
}

// Wraps one colour as a PaletteColor that ignores the palette it is given; because the captured
// value never updates, applyColors builds these again on each palette change.
PaletteColor fixedColor(QColor color)
{
    return [color](const QPalette &) { return color; };
}

// Resolves against whatever palette it is handed at draw time, so inside a ProminentButton it
// picks up the on-accent colour that class writes into WindowText.
PaletteColor textColor()
{
    return [](const QPalette &palette) { return palette.color(QPalette::WindowText); };
}

// A titled group: its symbol and title above a rounded box whose content layout is returned, and
// the symbol when asked for.
QWidget *labeledGroup(const QString &symbol, const QString &title, QWidget *parent, QVBoxLayout **content,
                      SymbolView **symbolView = nullptr)
{
    auto *group = new QWidget(parent);
    auto *layout = new QVBoxLayout(group);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto *header = new QHBoxLayout;
    header->setSpacing(6);
    // The symbol is handed back only when the caller passes a pointer, so refresh can swap the
    // status group's symbol later.
    auto *symbolWidget = new SymbolView(symbol, 14, textColor(), group);
    if (symbolView)
        *symbolView = symbolWidget;
    header->addWidget(symbolWidget);
    auto *label = new QLabel(title, group);
    label->setTextFormat(Qt::PlainText);
    label->setFont(headlineFont(label->font()));
    header->addWidget(label);
    header->addStretch(1);
    layout->addLayout(header);
    // The GroupedSection supplies the rounded box; its own header is hidden because the title row
    // above the box replaces it.
    auto *box = new GroupedSection(QString(), group);
    box->header()->hide();
    // Callers add their rows to *content, an 8-point padded layout on an inner widget that forms
    // the box's single row; content must point somewhere, since it is always written.
    auto *inner = new QWidget(box);
    *content = new QVBoxLayout(inner);
    (*content)->setContentsMargins(8, 8, 8, 8);
    box->addRow(inner);
    layout->addWidget(box);
    return group;
}

// The symbol and text of an error, each in its colour.
QWidget *errorRow(const char *name, QWidget *parent, SymbolView **symbol, QLabel **text)
{
    auto *row = new QWidget(parent);
    // The object name lets the row be found by name, since both error rows are otherwise built
    // alike.
    row->setObjectName(QLatin1String(name));
    auto *layout = tightRow(row, 6);
    *symbol = new SymbolView(QStringLiteral("exclamationmark.triangle.fill"), 14, {}, row);
    // The symbol starts without a colour; applyColors gives the sign-in row orange and the manual
    // row red. Top alignment keeps it beside the first line when the text wraps.
    layout->addWidget(*symbol, 0, Qt::AlignTop);
    *text = new QLabel(row);
    (*text)->setTextFormat(Qt::PlainText);
    (*text)->setWordWrap(true);
    applyTextStyle(*text, TextStyle::callout);
    // Stretch 1 gives the text all remaining width, which is what lets long messages wrap instead
    // of widening the tab.
    layout->addWidget(*text, 1);
    return row;
}

} // namespace

// Draws no face or text of its own: callers install a layout on it and fill it with child widgets,
// which is why both size hints come from that layout.
LayoutButton::LayoutButton(QWidget *parent)
    : QAbstractButton(parent)
{
    setCursor(Qt::PointingHandCursor);
}

// Without a layout the hint is an invalid QSize, leaving the button no preferred size.
QSize LayoutButton::sizeHint() const { return layout() ? layout()->sizeHint() : QSize(); }

QSize LayoutButton::minimumSizeHint() const { return layout() ? layout()->minimumSize() : QSize(); }

// Only a 1-pixel accent frame for keyboard focus is drawn; unfocused, the button is transparent
// and its children show through. The rect loses one pixel on the right and bottom so the stroke
// stays inside the widget.
void LayoutButton::paintEvent(QPaintEvent *)
{
    if (!hasFocus())
        return;
    QPainter painter(this);
    painter.setPen(QPen(accentColor(palette()), 1));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

ProminentButton::ProminentButton(QWidget *parent)
    : LayoutButton(parent)
{
    applyColors();
}

void ProminentButton::applyColors()
{
    // The content (texts, symbols, spinner) draws with the window text colour.
    QPalette p = palette();
    // HighlightedText is the colour meant to sit on Highlight, which paintEvent uses for the fill,
    // so content stays readable on the accent.
    const QColor onAccent = p.color(QPalette::HighlightedText);
    p.setColor(QPalette::WindowText, onAccent);
    p.setColor(QPalette::Text, onAccent);
    // The disabled WindowText is overridden too, so the content of a disabled button, such as
    // sign-in while logging in, keeps its colour on the fainter fill.
    p.setColor(QPalette::Disabled, QPalette::WindowText, onAccent);
    setPalette(p);
}

void ProminentButton::changeEvent(QEvent *event)
{
    LayoutButton::changeEvent(event);
    // A theme switch changes Highlight and HighlightedText, so the on-accent colours are derived
    // again from the new palette.
    if (event->type() == QEvent::ApplicationPaletteChange)
        applyColors();
}

void ProminentButton::paintEvent(QPaintEvent *event)
{
    {
        // The fill's painter lives in its own scope so it ends before LayoutButton::paintEvent
        // opens a second painter on the same widget for the focus frame.
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // A disabled button keeps its colour, only fainter, so its white content stays readable.
        QColor fill = palette().color(QPalette::Active, QPalette::Highlight);
        // The Active colour group keeps the hue the same in an inactive window. Alpha 0.8 makes a
        // disabled button fainter; darker(115) divides a pressed button's value by 1.15.
        if (!isEnabled())
            fill.setAlphaF(0.8f);
        else if (isDown())
            fill = fill.darker(115);
        QPainterPath path;
        // The half-pixel inset puts the antialiased 6-point rounded edge on pixel boundaries
        // instead of clipping it at the widget's border.
        path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
        painter.fillPath(path, fill);
    }
    LayoutButton::paintEvent(event);
}

TrialBadgeLabel::TrialBadgeLabel(QWidget *parent)
    : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    applyTextStyle(this, TextStyle::caption2);
    setContentsMargins(6, 2, 6, 2);
    // A fixed policy keeps the badge at the size of its text plus margins instead of stretching
    // along the plan row.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QColor TrialBadgeLabel::color() const
{
    // Expired uses the palette's red; endingSoon uses the fixed orange.
    return m_badge == AuthViewModel::TrialBadge::expired ? TranscriptionColors::red(palette())
                                                         : TranscriptionColors::orange();
}

void TrialBadgeLabel::setBadge(AuthViewModel::TrialBadge badge)
{
    m_badge = badge;
    // The text comes from the model so its wording lives in one place; update is needed because
    // the colour depends on m_badge, a change QLabel cannot see.
    setText(AuthViewModel::trialBadgeText(badge));
    update();
}

// Replaces QLabel's painting entirely: a 4-point rounded background in the badge colour at 20%
// opacity, then the text in the full colour, centred in contentsRect so the 6/2 margins from the
// constructor pad it.
void TrialBadgeLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor tint = color();
    tint.setAlphaF(0.2f);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 4, 4);
    painter.fillPath(path, tint);
    painter.setPen(color());
    painter.drawText(contentsRect(), Qt::AlignCenter, text());
}

namespace {

// The tab asks over its own window unless the caller asks otherwise.
AuthViewModel::Services withConfirmation(AuthViewModel::Services services, QWidget *view)
{
    // A caller-supplied confirmAccount is kept as is. The default holds the view through a
    // QPointer, so if the tab is gone by the time sign-in asks, the dialog is given nullptr as its
    // parent instead of a dangling window.
    if (!services.confirmAccount)
        services.confirmAccount = [view = QPointer<QWidget>(view)](QString account) {
            return confirmSignInAccount(view ? view->window() : nullptr, std::move(account));
        };
    return services;
}

} // namespace

// The model is parented to the view, so it is destroyed with it, and it receives the services with
// confirmation already filled in.
AuthView::AuthView(AuthViewModel::Services services, QWidget *parent)
    : QWidget(parent)
    , m_viewModel(new AuthViewModel(withConfirmation(std::move(services), this), this))
{
    setObjectName(QStringLiteral("authPreferences"));
    auto *layout = new QVBoxLayout(this);
    layout->setSpacing(20);
    layout->addWidget(buildStatus());
    // This divider separates status from sign-in and is shown only while signed out, like the two
    // sections below it.
    m_signedOutDivider = divider(this);
    layout->addWidget(m_signedOutDivider);
    layout->addWidget(buildSignIn());
    layout->addWidget(buildManualSection());
    layout->addStretch(1);

    // The initial refresh is called directly because the model emits changed only when something
    // changes, not for the state the tab starts in.
    connect(m_viewModel, &AuthViewModel::changed, this, &AuthView::refresh);
    applyColors();
    refresh();
}

AuthView::~AuthView() = default;

QWidget *AuthView::buildStatus()
{
    QVBoxLayout *content = nullptr;
    // Every widget for the signed-in, held-back and signed-out states is created here, most of
    // them hidden later by refresh; the group symbol is kept so refresh can replace the initial
    // check.
    QWidget *group = labeledGroup(QStringLiteral("checkmark.circle.fill"), QStringLiteral("Status"), this, &content,
                                  &m_statusGroupSymbol);
    m_statusGroupSymbol->setObjectName(QStringLiteral("statusGroupSymbol"));
    group->setObjectName(QStringLiteral("statusGroup"));
    content->setSpacing(8);

    auto *status = new QHBoxLayout;
    status->setSpacing(6);
    m_statusSymbol = new SymbolView(QStringLiteral("xmark.circle.fill"), 16, {}, group);
    status->addWidget(m_statusSymbol);
    m_statusText = new QLabel(group);
    m_statusText->setObjectName(QStringLiteral("status"));
    m_statusText->setFont(headlineFont(m_statusText->font()));
    status->addWidget(m_statusText);
    status->addStretch(1);
    m_logout = new QPushButton(QStringLiteral("Logout"), group);
    m_logout->setObjectName(QStringLiteral("logout"));
    // Without autoDefault the button cannot become a dialog's default button, so Enter pressed
    // elsewhere does not log out.
    m_logout->setAutoDefault(false);
    connect(m_logout, &QPushButton::clicked, m_viewModel, &AuthViewModel::logout);
    status->addWidget(m_logout);
    // While a retry runs, the spinner appears beside the retry button, which stays visible but
    // disabled.
    m_retrySpinner = new SpinnerView(14, group);
    status->addWidget(m_retrySpinner);
    m_retryKeyring = new QPushButton(QStringLiteral("Try Again"), group);
    m_retryKeyring->setObjectName(QStringLiteral("retryKeyring"));
    m_retryKeyring->setAutoDefault(false);
    connect(m_retryKeyring, &QPushButton::clicked, m_viewModel, &AuthViewModel::retryKeyring);
    status->addWidget(m_retryKeyring);
    content->addLayout(status);

    // Starts empty; refresh fills it with the keyring problem only while the key is held back.
    m_keyringProblem = secondaryLabel(QString(), TextStyle::callout, group);
    m_keyringProblem->setObjectName(QStringLiteral("keyringProblem"));
    m_keyringProblem->setWordWrap(true);
    content->addWidget(m_keyringProblem);

    m_accountDivider = divider(group);
    content->addWidget(m_accountDivider);

    // Shown only between signing in and the arrival of account info.
    m_loadingRow = new QWidget(group);
    m_loadingRow->setObjectName(QStringLiteral("loadingAccount"));
    auto *loading = tightRow(m_loadingRow, 6);
    loading->addWidget(new SpinnerView(12, m_loadingRow));
    loading->addWidget(secondaryLabel(QStringLiteral("Loading account info..."), TextStyle::callout, m_loadingRow));
    loading->addStretch(1);
    content->addWidget(m_loadingRow);

    m_accountInfo = new QWidget(group);
    m_accountInfo->setObjectName(QStringLiteral("accountInfo"));
    auto *info = new QVBoxLayout(m_accountInfo);
    info->setContentsMargins(0, 0, 0, 0);
    info->setSpacing(6);
    // Kept as its own widget so refresh can hide the whole row when the account has no e-mail.
    m_emailRow = new QWidget(m_accountInfo);
    auto *email = tightRow(m_emailRow, 6);
    email->addWidget(new SymbolView(QStringLiteral("envelope.fill"), 12, &secondaryColor, m_emailRow));
    m_email = new QLabel(m_emailRow);
    m_email->setObjectName(QStringLiteral("email"));
    m_email->setTextFormat(Qt::PlainText);
    applyTextStyle(m_email, TextStyle::callout);
    email->addWidget(m_email);
    email->addStretch(1);
    info->addWidget(m_emailRow);
    auto *planRow = new QWidget(m_accountInfo);
    auto *plan = tightRow(planRow, 6);
    plan->addWidget(new SymbolView(QStringLiteral("creditcard.fill"), 12, &secondaryColor, planRow));
    m_plan = new QLabel(planRow);
    m_plan->setObjectName(QStringLiteral("plan"));
    m_plan->setTextFormat(Qt::PlainText);
    applyTextStyle(m_plan, TextStyle::callout);
    plan->addWidget(m_plan);
    m_trialBadge = new TrialBadgeLabel(planRow);
    m_trialBadge->setObjectName(QStringLiteral("trialBadge"));
    plan->addWidget(m_trialBadge);
    plan->addStretch(1);
    info->addWidget(planRow);
    content->addWidget(m_accountInfo);
    return group;
}

QWidget *AuthView::buildSignIn()
{
    QVBoxLayout *content = nullptr;
    m_signInGroup = labeledGroup(QStringLiteral("person.badge.key.fill"), QStringLiteral("Sign In"), this, &content);
    m_signInGroup->setObjectName(QStringLiteral("signInGroup"));
    content->setSpacing(12);
    content->addWidget(
        secondaryLabel(QStringLiteral("Sign in with your Quillbend account to connect Quillbend Parlex."),
                       TextStyle::callout, m_signInGroup));

    // ProminentButton paints no text, so setText only stores the title for accessibility and for
    // the QLabel below that actually shows it.
    m_signIn = new ProminentButton(m_signInGroup);
    m_signIn->setObjectName(QStringLiteral("signIn"));
    m_signIn->setText(QStringLiteral("Sign In to Quillbend Parlex"));
    m_signIn->setMinimumHeight(32);
    // Stretches on both sides centre the spinner, symbol and title inside the 32-point button.
    auto *label = tightRow(m_signIn, 6);
    label->setContentsMargins(12, 6, 12, 6);
    label->addStretch(1);
    m_signInSpinner = new SpinnerView(14, m_signIn);
    label->addWidget(m_signInSpinner);
    m_signInSymbol = new SymbolView(QStringLiteral("person.crop.circle.badge.checkmark"), 16, textColor(), m_signIn);
    label->addWidget(m_signInSymbol);
    auto *title = new QLabel(m_signIn->text(), m_signIn);
    title->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    label->addWidget(title);
    label->addStretch(1);
    // Clicks on the children must pass through to the button, or pressing on the title would not
    // sign in.
    for (QWidget *part : {static_cast<QWidget *>(m_signInSpinner), static_cast<QWidget *>(m_signInSymbol),
                          static_cast<QWidget *>(title)})
        part->setAttribute(Qt::WA_TransparentForMouseEvents);
    connect(m_signIn, &QAbstractButton::clicked, m_viewModel, &AuthViewModel::signInWithBrowser);
    content->addWidget(m_signIn);

    // The browser never says that the user gave up: the wait ends here.
    m_cancelSignIn = new QPushButton(QStringLiteral("Cancel"), m_signInGroup);
    m_cancelSignIn->setObjectName(QStringLiteral("cancelSignIn"));
    m_cancelSignIn->setAutoDefault(false);
    connect(m_cancelSignIn, &QPushButton::clicked, m_viewModel, &AuthViewModel::cancelLogin);
    content->addWidget(m_cancelSignIn, 0, Qt::AlignHCenter);

    m_signInErrorRow = errorRow("signInError", m_signInGroup, &m_signInErrorSymbol, &m_signInErrorText);
    // Unlike the manual error, whose text applyColors paints red, the sign-in error text takes the
    // palette's placeholder colour.
    m_signInErrorText->setForegroundRole(QPalette::PlaceholderText);
    content->addWidget(m_signInErrorRow);
    content->addWidget(secondaryLabel(QStringLiteral("Opens a secure browser window for authentication."),
                                      TextStyle::caption, m_signInGroup));
    return m_signInGroup;
}

QWidget *AuthView::buildManualSection()
{
    m_manualSection = new QWidget(this);
    m_manualSection->setObjectName(QStringLiteral("manualSection"));
    auto *section = new QVBoxLayout(m_manualSection);
    section->setContentsMargins(4, 0, 4, 0);
    section->setSpacing(0);

    // A plain LayoutButton with no fill, so the row reads as a disclosure line; refresh turns the
    // chevron to show whether it is open.
    m_manualToggle = new LayoutButton(m_manualSection);
    m_manualToggle->setObjectName(QStringLiteral("manualToggle"));
    m_manualToggle->setText(QStringLiteral("Manual API Key Entry"));
    auto *toggle = tightRow(m_manualToggle, 6);
    toggle->setContentsMargins(0, 2, 0, 2);
    m_chevron = new SymbolView(QStringLiteral("chevron.right"), 10, &secondaryColor, m_manualToggle);
    toggle->addWidget(m_chevron);
    auto *key = new SymbolView(QStringLiteral("key.fill"), 12, &secondaryColor, m_manualToggle);
    toggle->addWidget(key);
    auto *title = secondaryLabel(m_manualToggle->text(), TextStyle::callout, m_manualToggle);
    // Wrapping is turned off to keep the toggle's title on one line.
    title->setWordWrap(false);
    toggle->addWidget(title);
    toggle->addStretch(1);
    for (QWidget *part :
         {static_cast<QWidget *>(m_chevron), static_cast<QWidget *>(key), static_cast<QWidget *>(title)})
        part->setAttribute(Qt::WA_TransparentForMouseEvents);
    connect(m_manualToggle, &QAbstractButton::clicked, m_viewModel, &AuthViewModel::toggleManualEntry);
    section->addWidget(m_manualToggle);

    m_manualEntry = new QWidget(m_manualSection);
    m_manualEntry->setObjectName(QStringLiteral("manualEntry"));
    auto *entry = new QVBoxLayout(m_manualEntry);
    entry->setContentsMargins(20, 8, 0, 0);
    entry->setSpacing(12);
    entry->addWidget(secondaryLabel(QStringLiteral("If you already have an API key, paste it here."),
                                    TextStyle::callout, m_manualEntry));
    auto *field = new QHBoxLayout;
    field->setSpacing(8);
    m_keyField = new QLineEdit(m_manualEntry);
    m_keyField->setObjectName(QStringLiteral("apiKey"));
    // Password echo hides the key on screen; the model still receives the plain text.
    m_keyField->setEchoMode(QLineEdit::Password);
    m_keyField->setPlaceholderText(AuthViewModel::keyPlaceholder);
    m_keyField->setAccessibleName(QStringLiteral("API key"));
    // textEdited fires only for user edits, not setText, so refresh writing the model's value back
    // into the field does not call setApiKeyInput again.
    connect(m_keyField, &QLineEdit::textEdited, m_viewModel, &AuthViewModel::setApiKeyInput);
    field->addWidget(m_keyField, 1);
    m_validate = new ProminentButton(m_manualEntry);
    m_validate->setObjectName(QStringLiteral("validate"));
    m_validate->setText(QStringLiteral("Validate"));
    auto *validate = tightRow(m_validate, 0);
    validate->setContentsMargins(8, 5, 8, 5);
    m_validateSpinner = new SpinnerView(14, m_validate);
    m_validateTitle = new QLabel(m_validate->text(), m_validate);
    m_validateTitle->setAlignment(Qt::AlignCenter);
    // The title and the spinner box both take 80 points and only one is visible at a time, so the
    // button's width does not jump while validating.
    m_validateTitle->setFixedWidth(80);
    m_validateSpinner->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_validateTitle->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The label keeps its 80 points whether it shows the title or the spinner.
    auto *spinnerBox = new QWidget(m_validate);
    spinnerBox->setFixedWidth(80);
    spinnerBox->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto *spinnerRow = tightRow(spinnerBox, 0);
    // The spinner is centred inside its fixed-width box; refresh hides the box, not the spinner,
    // to swap it with the title.
    spinnerRow->addWidget(m_validateSpinner, 0, Qt::AlignCenter);
    validate->addWidget(spinnerBox);
    validate->addWidget(m_validateTitle);
    connect(m_validate, &QAbstractButton::clicked, m_viewModel, &AuthViewModel::validateManualKey);
    field->addWidget(m_validate);
    entry->addLayout(field);

    m_manualErrorRow = errorRow("manualError", m_manualEntry, &m_manualErrorSymbol, &m_manualErrorText);
    entry->addWidget(m_manualErrorRow);
    // The keys live in the desktop's keyring (Secret Service).
    entry->addWidget(secondaryLabel(QStringLiteral("Your API key is stored securely in the system keyring."),
                                    TextStyle::caption, m_manualEntry));
    section->addWidget(m_manualEntry);
    return m_manualSection;
}

void AuthView::applyColors()
{
    const QPalette &p = palette();
    // fixedColor and setTextColor capture concrete colours, so these are rebuilt from the current
    // palette on each palette change: orange for sign-in errors, red for manual-key errors.
    m_signInErrorSymbol->setColor(fixedColor(TranscriptionColors::orange()));
    m_manualErrorSymbol->setColor(fixedColor(TranscriptionColors::red(p)));
    setTextColor(m_manualErrorText, TranscriptionColors::red(p));
}

// Rewrites every widget from the model's current state, so it can run any number of times and the
// order of model changes does not matter.
void AuthView::refresh()
{
    const AuthViewModel &vm = *m_viewModel;
    const QPalette &p = palette();
    const bool signedIn = vm.isSignedIn();

    // Three states follow: signed in, key held back, and signed out; the model reports held back
    // only while not signed in, so at most one branch's widgets show.
    const bool heldBack = vm.isKeyHeldBack();
    // The group's own symbol says the state too: a check over a key that can't be read would
    // say all is well.
    m_statusGroupSymbol->setSymbol(signedIn       ? QStringLiteral("checkmark.circle.fill")
                                       : heldBack ? QStringLiteral("key.fill")
                                                  : QStringLiteral("xmark.circle.fill"));
    if (signedIn) {
        m_statusSymbol->setSymbol(QStringLiteral("checkmark.circle.fill"));
        m_statusSymbol->setColor(fixedColor(TranscriptionColors::green(p)));
        m_statusText->setText(QStringLiteral("Authenticated"));
    } else if (heldBack) {
        // Not signed out: the key is there, only out of reach for now.
        m_statusSymbol->setSymbol(QStringLiteral("key.fill"));
        m_statusSymbol->setColor(fixedColor(TranscriptionColors::orange()));
        m_statusText->setText(QStringLiteral("Key can't be read yet"));
    } else {
        m_statusSymbol->setSymbol(QStringLiteral("xmark.circle.fill"));
        m_statusSymbol->setColor(fixedColor(TranscriptionColors::red(p)));
        m_statusText->setText(QStringLiteral("Not authenticated"));
    }
    m_logout->setVisible(signedIn);
    m_retryKeyring->setVisible(heldBack);
    // During a retry the button stays shown but disabled, and the spinner next to it appears.
    m_retryKeyring->setEnabled(!vm.isRetryingKeyring());
    m_retrySpinner->setVisible(heldBack && vm.isRetryingKeyring());
    m_keyringProblem->setVisible(heldBack);
    // The text is empty whenever the key isn't held back, and the label is hidden then as well.
    m_keyringProblem->setText(vm.keyringProblemText());
    m_accountDivider->setVisible(signedIn);
    m_loadingRow->setVisible(signedIn && vm.isLoadingUserInfo());
    // If signing in succeeded but loading failed, userInfo stays empty, so neither the loading row
    // nor the account info shows.
    const bool showsInfo = signedIn && !vm.isLoadingUserInfo() && vm.userInfo();
    m_accountInfo->setVisible(showsInfo);
    if (showsInfo) {
        m_emailRow->setVisible(vm.showsEmail());
        // An absent e-mail becomes an empty text; the row is already hidden by showsEmail in that
        // case.
        m_email->setText(vm.userInfo()->email.value_or(QString()));
        m_plan->setText(vm.planDisplayName());
        const auto badge = vm.trialBadge();
        m_trialBadge->setVisible(badge.has_value());
        // The badge is set only when there is one; otherwise it is just hidden and keeps its last
        // value.
        if (badge)
            m_trialBadge->setBadge(*badge);
    }

    m_signedOutDivider->setVisible(!signedIn);
    m_signInGroup->setVisible(!signedIn);
    m_manualSection->setVisible(!signedIn);

    // While logging in, the button is disabled and shows a spinner instead of its symbol, and
    // Cancel appears.
    m_signIn->setEnabled(!vm.isLoggingIn());
    m_signInSpinner->setVisible(vm.isLoggingIn());
    m_signInSymbol->setVisible(!vm.isLoggingIn());
    m_cancelSignIn->setVisible(vm.isLoggingIn());

    const AuthViewModel::ErrorPlacement placement = vm.errorPlacement();
    // Both rows get the same message, but at most one is visible, chosen by which section is open.
    m_signInErrorRow->setVisible(placement == AuthViewModel::ErrorPlacement::signInGroup);
    m_manualErrorRow->setVisible(placement == AuthViewModel::ErrorPlacement::manualEntry);
    m_signInErrorText->setText(vm.errorMessage());
    m_manualErrorText->setText(vm.errorMessage());

    m_chevron->setSymbol(vm.showManualEntry() ? QStringLiteral("chevron.down") : QStringLiteral("chevron.right"));
    m_manualEntry->setVisible(vm.showManualEntry());
    // While the user types, the texts already match, so setText is skipped and the cursor is not
    // reset; after a successful validation the model's cleared input empties the field.
    if (m_keyField->text() != vm.apiKeyInput())
        m_keyField->setText(vm.apiKeyInput());
    m_keyField->setEnabled(!vm.isValidating());
    m_validate->setEnabled(vm.isValidateEnabled());
    // The spinner's parent is the fixed-width box, hidden whenever the title shows.
    m_validateSpinner->parentWidget()->setVisible(vm.isValidating());
    m_validateTitle->setVisible(!vm.isValidating());
}

void AuthView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Account info is loaded lazily each time the tab appears, which covers a start already signed
    // in, when no sign-in change is signalled.
    m_viewModel->loadUserInfoIfNeeded();
}

void AuthView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) {
        // Captured colours are rebuilt before refresh, so the status symbol and badges redraw
        // against the new palette.
        applyColors();
        refresh();
    }
}

} // namespace quill
