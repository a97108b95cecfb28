/*
 * Builds one application's settings form as a scroll area of sections and keeps it in step with a
 * PerAppSettingsViewModel. Control flows one way: each control's user-driven signal (activated,
 * clicked, idClicked) calls a model setter or reset, and the model's changed signal comes back to
 * refresh, which rereads every effective value and override flag. Refresh sets values through
 * calls that emit none of those signals, so redrawing never writes back to the store. The persona
 * menu and the card toggles are rebuilt only when their loaded lists change. Showing and hiding
 * the form tell the model, which loads personas on being shown, and the screen text consent dialog
 * opens when the model asks for it.
 */
#include "app/preferences/dictation/PerAppSettingsForm.h"

#include "app/preferences/PreferencesWidgets.h"
#include "app/preferences/ScreenTextConsentDialog.h"
#include "app/preferences/dictation/AppSettingsViewModel.h"
#include "app/preferences/dictation/GlobalDefaultsForm.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace quill {

using Row = PerAppSettingsViewModel::Row;

namespace {
// Opacity of a control whose value is inherited; an overridden control is drawn at 1.0. The same
// value dims the whole card box in refresh.
constexpr qreal inheritedOpacity = 0.6;

// Puts a title label and the control side by side in a new widget with no margins, reparenting the
// control to it; the caller's layout takes the returned row.
QWidget *labelled(const QString &title, QWidget *control)
{
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QLabel(title, row));
    control->setParent(row);
    layout->addWidget(control);
    return row;
}
} // namespace

// Wraps an existing control, reparenting it into this row, and follows it with a reset button and
// a "Default" caption; the opacity effect is created as a child of the control, so it lives and
// dies with the control.
OverrideRow::OverrideRow(QWidget *control, QWidget *parent)
    : QWidget(parent)
    , m_control(control)
    , m_opacity(new QGraphicsOpacityEffect(control))
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    control->setParent(this);
    // On the control alone: dimmed, it stays fully usable.
    control->setGraphicsEffect(m_opacity);
    layout->addWidget(control, 0, Qt::AlignVCenter);
    m_reset = new SymbolButton(QStringLiteral("arrow.uturn.backward.circle"), {}, this);
    m_reset->setObjectName(QStringLiteral("resetToDefault"));
    m_reset->setSymbolSize(14);
    m_reset->setForeground(secondaryColor);
    m_reset->setToolTip(QStringLiteral("Reset to default"));
    // The button only emits resetClicked; the owner decides which override to clear.
    connect(m_reset, &QAbstractButton::clicked, this, &OverrideRow::resetClicked);
    layout->addWidget(m_reset, 0, Qt::AlignVCenter);
    m_default = secondaryLabel(QStringLiteral("Default"), TextStyle::caption, this);
    m_default->setWordWrap(false);
    layout->addWidget(m_default, 0, Qt::AlignVCenter);
    layout->addStretch(1);
    // Starts as inherited (dimmed, caption shown, reset hidden) until the form's first refresh
    // sets the real state.
    setOverridden(false);
}

// The two marks never show together: the reset button only while overridden, the "Default" caption
// only while inherited.
void OverrideRow::setOverridden(bool overridden)
{
    m_overridden = overridden;
    m_opacity->setOpacity(overridden ? 1.0 : inheritedOpacity);
    m_reset->setVisible(overridden);
    m_default->setVisible(!overridden);
}

// Builds every section top to bottom, wires each control to the model, then calls refresh once so
// the controls show the stored values before any change signal arrives. The model is created here
// for this bundle id and is shared with any load it starts.
PerAppSettingsForm::PerAppSettingsForm(const DictationPreferencesServices &services, const QString &bundleId,
                                       QWidget *parent)
    : QScrollArea(parent)
    , m_model(PerAppSettingsViewModel::create(services, bundleId))
    , m_permissions(services.permissions)
{
    setObjectName(QStringLiteral("PerAppSettingsForm"));
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *content = new QWidget;
    auto *form = new QVBoxLayout(content);
    form->setContentsMargins(20, 8, 20, 16);
    form->setSpacing(4);

    // Header
    {
        auto *header = new QHBoxLayout;
        header->setSpacing(12);
        header->setContentsMargins(0, 8, 0, 8);
        // Without an icon for the bundle id, a generic symbol of the same 48-point size keeps the
        // header's layout unchanged.
        const QIcon icon = applicationIcon(services.applications, bundleId);
        if (icon.isNull()) {
            header->addWidget(new SymbolView(QStringLiteral("app.fill"), 48, secondaryColor, content));
        } else {
            auto *image = new QLabel(content);
            // The pixmap is requested at the widget's device pixel ratio so it stays sharp on
            // high-density screens.
            image->setPixmap(icon.pixmap(QSize(48, 48), devicePixelRatioF()));
            image->setFixedSize(48, 48);
            image->setScaledContents(true);
            header->addWidget(image);
        }
        auto *names = new QVBoxLayout;
        names->setSpacing(2);
        m_title = new QLabel(content);
        m_title->setObjectName(QStringLiteral("appTitle"));
        // Plain text, so an application name is never read as rich text markup.
        m_title->setTextFormat(Qt::PlainText);
        QFont title = m_title->font();
        title.setPointSizeF(title.pointSizeF() * 1.35);
        title.setWeight(QFont::DemiBold);
        m_title->setFont(title);
        names->addWidget(m_title);
        QLabel *id = secondaryLabel(bundleId, TextStyle::caption, content);
        id->setTextInteractionFlags(Qt::TextSelectableByMouse);
        names->addWidget(id);
        header->addLayout(names, 1);
        form->addLayout(header);
    }

    // Rewrite mode
    QVBoxLayout *rewrite = addFormSection(form, QStringLiteral("Rewrite Mode"), content);
    rewrite->setSpacing(4);
    m_rewriteMode = new QComboBox;
    for (DictationRewriteMode mode : allCases<DictationRewriteMode>())
        m_rewriteMode->addItem(displayName(mode));
    // activated fires only on a user's choice, not on the setCurrentIndex in refresh, so redrawing
    // never writes the store. The index is read as a position in allCases, the same order the
    // items were added in.
    connect(m_rewriteMode, &QComboBox::activated, this,
            [this](int index) { m_model->setRewriteMode(allCases<DictationRewriteMode>().value(index)); });
    m_rewriteRow = addRow(rewrite, labelled(QStringLiteral("Rewrite Mode:"), m_rewriteMode), Row::rewriteMode);
    m_rewriteDescription = secondaryLabel({}, TextStyle::caption, content);
    rewrite->addWidget(m_rewriteDescription);

    // Persona
    QVBoxLayout *persona = addFormSection(form, QStringLiteral("Persona"), content);
    persona->addWidget(secondaryLabel(
        QStringLiteral("Your writing style profile. Parlex matches this voice when rewriting."), TextStyle::caption,
        content));
    // Shown only while the model is loading personas; refresh shows exactly one of this row, the
    // menu and the empty note.
    m_loadingRow = new QWidget(content);
    {
        auto *row = new QHBoxLayout(m_loadingRow);
        row->setContentsMargins(0, 0, 0, 0);
        auto *spinner = new QProgressBar(m_loadingRow);
        // A range of 0 to 0 turns the progress bar into an indefinite busy indicator.
        spinner->setRange(0, 0);
        spinner->setTextVisible(false);
        spinner->setFixedSize(48, 8);
        row->addWidget(spinner);
        row->addWidget(secondaryLabel(QStringLiteral("Loading personas..."), TextStyle::body, m_loadingRow));
        row->addStretch(1);
    }
    persona->addWidget(m_loadingRow);
    m_persona = new QComboBox;
    m_persona->setObjectName(QStringLiteral("personaMenu"));
    m_persona->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // Each item's data is a persona id; the first item's is an empty string, which the model takes
    // as clearing the persona and card overrides.
    connect(m_persona, &QComboBox::activated, this,
            [this](int index) { m_model->choosePersona(m_persona->itemData(index).toString()); });
    m_personaRow = addRow(persona, labelled(QStringLiteral("Persona:"), m_persona), Row::persona);
    m_noPersonas = secondaryLabel(QStringLiteral("No personas available"), TextStyle::body, content);
    persona->addWidget(m_noPersonas);

    // Knowledge cards: the note in transcription only, else the cards when there are any.
    m_transcriptionOnlyCards = new QWidget(content);
    {
        auto *sectionForm = new QVBoxLayout(m_transcriptionOnlyCards);
        sectionForm->setContentsMargins(0, 0, 0, 0);
        sectionForm->setSpacing(4);
        QVBoxLayout *note = addFormSection(sectionForm, QStringLiteral("Knowledge Cards"), m_transcriptionOnlyCards);
        note->addWidget(secondaryLabel(QStringLiteral("Knowledge cards are not used in Transcription Only mode."),
                                       TextStyle::callout, m_transcriptionOnlyCards));
    }
    // Both card sections sit in widgets of their own so refresh can show or hide each one whole.
    form->addWidget(m_transcriptionOnlyCards);
    m_cardsSection = new QWidget(content);
    {
        auto *sectionForm = new QVBoxLayout(m_cardsSection);
        sectionForm->setContentsMargins(0, 0, 0, 0);
        sectionForm->setSpacing(4);
        QVBoxLayout *cards = addFormSection(sectionForm, QStringLiteral("Knowledge Cards"), m_cardsSection);
        // The mark alone: the cards below carry the opacity themselves.
        auto *empty = new QWidget;
        empty->setFixedSize(0, 0);
        m_cardsMark = new OverrideRow(empty, m_cardsSection);
        empty->hide();
        // Resetting clears the application's card list, so the global default cards apply again.
        connect(m_cardsMark, &OverrideRow::resetClicked, this, [this] { m_model->reset(Row::knowledgeCards); });
        cards->addWidget(m_cardsMark);
        m_cardsBox = new QWidget(m_cardsSection);
        m_cardsLayout = new QVBoxLayout(m_cardsBox);
        m_cardsLayout->setContentsMargins(0, 0, 0, 0);
        m_cardsLayout->setSpacing(8);
        // A separate opacity effect dims all card toggles together; refresh sets it from the card
        // override flag, since the toggles are not inside an OverrideRow.
        m_cardsOpacity = new QGraphicsOpacityEffect(m_cardsBox);
        m_cardsBox->setGraphicsEffect(m_cardsOpacity);
        cards->addWidget(m_cardsBox);
        cards->addWidget(secondaryLabel(
            QStringLiteral("Selected knowledge cards provide additional context for text generation"),
            TextStyle::caption, m_cardsSection));
    }
    form->addWidget(m_cardsSection);

    // Context sources
    QVBoxLayout *context = addFormSection(form, QStringLiteral("Context Sources"), content);
    m_clipboard = new RadioGroup(QStringLiteral("Clipboard:"),
                                 {QStringLiteral("Off"), QStringLiteral("Always"), QStringLiteral("If recently copied")});
    // The clicked button's id is taken as a position in allCases<ClipboardContextMode>, and
    // refresh checks buttons by that same position, so the labels must follow that order.
    connect(m_clipboard->group(), &QButtonGroup::idClicked, this,
            [this](int id) { m_model->setClipboardMode(allCases<ClipboardContextMode>().value(id)); });
    m_clipboardRow = addRow(context, m_clipboard, Row::clipboard);
    m_clipboardDescription = secondaryLabel({}, TextStyle::caption, content);
    context->addWidget(m_clipboardDescription);
    m_selection = new QCheckBox(QStringLiteral("Include selection"));
    // clicked fires only for the user's click, not for setChecked in refresh, so redrawing writes
    // nothing.
    connect(m_selection, &QCheckBox::clicked, this, [this](bool on) { m_model->setSelectionContext(on); });
    m_selectionRow = addRow(context, m_selection, Row::selection);
    m_url = new QCheckBox(QStringLiteral("Include browser URL"));
    connect(m_url, &QCheckBox::clicked, this, [this](bool on) { m_model->setUrlContext(on); });
    m_urlRow = addRow(context, m_url, Row::url);
    m_screenshot = new QCheckBox(QStringLiteral("Include screenshot OCR"));
    m_screenshot->setObjectName(QStringLiteral("screenshotSwitch"));
    // Turning it on without consent writes nothing: the model asks for consent, and the handler
    // for that request puts the box back to the effective value.
    connect(m_screenshot, &QCheckBox::clicked, this, [this](bool on) { m_model->setScreenshotOCRContext(on); });
    m_screenshotRow = addRow(context, m_screenshot, Row::screenshot);

    // Output
    QVBoxLayout *output = addFormSection(form, QStringLiteral("Output"), content);
    m_output = new RadioGroup(QStringLiteral("Output Mode:"), {QStringLiteral("Auto-paste"), QStringLiteral("Copy Only")});
    connect(m_output->group(), &QButtonGroup::idClicked, this,
            [this](int id) { m_model->setOutputMode(allCases<OutputMode>().value(id)); });
    m_outputRow = addRow(output, m_output, Row::output);

    auto *divider = new QFrame(content);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    form->addSpacing(8);
    form->addWidget(divider);
    auto *resetAll = new QPushButton(QStringLiteral("Reset All Overrides"), content);
    resetAll->setObjectName(QStringLiteral("resetAllOverrides"));
    // Clears every override of this application at once; the model then reloads the cards of
    // whichever persona is in effect.
    connect(resetAll, &QPushButton::clicked, this, [this] { m_model->resetAllOverrides(); });
    form->addWidget(resetAll, 0, Qt::AlignLeft);
    form->addSpacing(8);
    form->addStretch(1);
    setWidget(content);

    // Every model change, from the store or from a finished load, redraws the whole form through
    // refresh.
    connect(m_model.get(), &PerAppSettingsViewModel::changed, this, &PerAppSettingsForm::refresh);
    connect(m_model.get(), &PerAppSettingsViewModel::screenTextConsentNeeded, this,
            &PerAppSettingsForm::askForScreenTextConsent);
    // Fills every control from the model before the form is first shown.
    refresh();
}

PerAppSettingsForm::~PerAppSettingsForm()
{
    // A load still running keeps the view model and applies its clean-up; no widget is reached.
    m_model->disconnect(this);
    m_model->setShown(false);
}

// Wraps a control in an OverrideRow whose reset clears just that row's override; the row value is
// captured by copy for the click handler.
OverrideRow *PerAppSettingsForm::addRow(QVBoxLayout *layout, QWidget *control, Row row)
{
    auto *overrideRow = new OverrideRow(control);
    connect(overrideRow, &OverrideRow::resetClicked, this, [this, row] { m_model->reset(row); });
    layout->addWidget(overrideRow);
    return overrideRow;
}

// Tells the model it is on screen; the model starts a persona load only when it was not already
// marked shown.
void PerAppSettingsForm::showEvent(QShowEvent *event)
{
    QScrollArea::showEvent(event);
    m_model->setShown(true);
}

void PerAppSettingsForm::hideEvent(QHideEvent *event)
{
    QScrollArea::hideEvent(event);
    m_model->setShown(false);
}

void PerAppSettingsForm::askForScreenTextConsent()
{
    refresh(); // the switch shows the effective value until the user allows
    auto *dialog = new ScreenTextConsentDialog(*m_permissions, window());
    // Through the weak pointer an answer that comes after the model is destroyed is dropped, and
    // the dialog does not keep the model alive; the dialog is the connection's context, so the
    // handler lives as long as the dialog.
    std::weak_ptr<PerAppSettingsViewModel> model = m_model;
    connect(dialog, &ScreenTextConsentDialog::answered, dialog, [model](bool granted) {
        if (const auto alive = model.lock())
            alive->screenTextConsentAnswered(granted);
    });
    dialog->open();
}

// Pushes every value from the model into the controls, together with each row's override mark and
// dimming and the visibility of the persona and card sections. It can run on every change because
// the persona menu and the card toggles are rebuilt only when their lists differ.
void PerAppSettingsForm::refresh()
{
    const PerAppSettingsViewModel &model = *m_model;
    m_title->setText(model.displayName());
    const DictationRewriteMode mode = model.effectiveRewriteMode();
    m_rewriteMode->setCurrentIndex(int(allCases<DictationRewriteMode>().indexOf(mode)));
    m_rewriteRow->setOverridden(model.hasOverride(Row::rewriteMode));
    m_rewriteDescription->setText(rewriteModeDescription(mode));

    const bool loading = model.isLoadingPersonas();
    const QList<PersonaResponse> &personas = model.personas();
    m_loadingRow->setVisible(loading);
    // Loading shows the spinner; loaded with personas shows the menu; loaded with none shows the
    // note.
    m_personaRow->setVisible(!loading && !personas.isEmpty());
    m_noPersonas->setVisible(!loading && personas.isEmpty());
    QStringList shown;
    // The list is flattened to id, name pairs, so one persona {p1, "Formal"} gives ["p1",
    // "Formal"]; a rename or reorder changes it and rebuilds the menu, while an unchanged list
    // leaves the menu's items alone.
    for (const PersonaResponse &persona : personas)
        shown << persona.personaId << persona.name;
    if (shown != m_shownPersonas) {
        m_shownPersonas = shown;
        m_persona->clear();
        m_persona->addItem(QStringLiteral("None (use server default)"), QString());
        for (const PersonaResponse &persona : personas)
            m_persona->addItem(persona.name, persona.personaId);
    }
    // A persona the list lacks shows no selection.
    m_persona->setCurrentIndex(m_persona->findData(model.effectivePersonaId()));
    m_personaRow->setOverridden(model.hasOverride(Row::persona));
    // The row stays visible with its value but is disabled while the effective rewrite mode is
    // transcription only.
    m_personaRow->setEnabled(!model.isTranscriptionOnly());

    // Rebuilt before the check loop below, so the toggles match the current card list.
    rebuildCards();
    const bool transcriptionOnly = model.isTranscriptionOnly();
    m_transcriptionOnlyCards->setVisible(transcriptionOnly);
    // In transcription-only mode only the note shows; otherwise the card section shows only when
    // the loaded list has cards.
    m_cardsSection->setVisible(!transcriptionOnly && !model.knowledgeCards().isEmpty());
    const bool cardsOverridden = model.hasOverride(Row::knowledgeCards);
    m_cardsMark->setOverridden(cardsOverridden);
    m_cardsOpacity->setOpacity(cardsOverridden ? 1.0 : inheritedOpacity);
    const QStringList chosen = model.effectiveKnowledgeCardIds();
    // Each toggle is matched by the card id stored on it in rebuildCards; a chosen id that is not
    // in the loaded list has no toggle to check.
    for (QCheckBox *toggle : std::as_const(m_cardToggles))
        toggle->setChecked(chosen.contains(toggle->property("cardId").toString()));

    const ClipboardContextMode clipboard = model.effectiveClipboardMode();
    // indexOf gives the position that the group's click handler above reads back as the id.
    m_clipboard->setChecked(int(allCases<ClipboardContextMode>().indexOf(clipboard)));
    m_clipboardRow->setOverridden(model.hasOverride(Row::clipboard));
    m_clipboardDescription->setText(clipboardModeDescription(clipboard));
    m_selection->setChecked(model.effectiveSelectionContext());
    m_selectionRow->setOverridden(model.hasOverride(Row::selection));
    m_url->setChecked(model.effectiveUrlContext());
    m_urlRow->setOverridden(model.hasOverride(Row::url));
    m_screenshot->setChecked(model.effectiveScreenshotOCRContext());
    m_screenshotRow->setOverridden(model.hasOverride(Row::screenshot));
    m_output->setChecked(int(allCases<OutputMode>().indexOf(model.effectiveOutputMode())));
    m_outputRow->setOverridden(model.hasOverride(Row::output));
}

// Rebuilds the card toggles only when the id, name pairs differ from the last ones shown; their
// checked state is set afterwards by refresh.
void PerAppSettingsForm::rebuildCards()
{
    QStringList shown;
    for (const KnowledgeCardResponse &card : m_model->knowledgeCards())
        shown << card.knowledgeCardId << card.name;
    if (shown == m_shownCards)
        return;
    m_shownCards = shown;
    // The old toggles are deleted outright, and their connections go with them.
    qDeleteAll(m_cardToggles);
    m_cardToggles.clear();
    for (const KnowledgeCardResponse &card : m_model->knowledgeCards()) {
        auto *toggle = new QCheckBox(literalMnemonic(card.name), m_cardsBox);
        // The id kept on the toggle is how refresh knows which ones to check.
        toggle->setProperty("cardId", card.knowledgeCardId);
        const QString id = card.knowledgeCardId;
        // The id is captured by copy, so each toggle reports its own card however often the list
        // is rebuilt.
        connect(toggle, &QCheckBox::clicked, this, [this, id](bool on) { m_model->setKnowledgeCard(id, on); });
        m_cardsLayout->addWidget(toggle);
        m_cardToggles.append(toggle);
    }
}

} // namespace quill
