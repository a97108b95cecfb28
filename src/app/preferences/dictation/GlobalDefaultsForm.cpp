/*
 * Lays out the global dictation defaults as a scrolling form kept in step with
 * GlobalDefaultsViewModel. Each control only forwards the user's action to a view-model setter.
 * The model's changed signal drives refresh(), which rereads every value and rewrites every
 * control, so the form keeps no state of its own beyond the persona and card lists it last drew.
 * showEvent and hideEvent pass visibility to the model, which starts persona loads and decides
 * whether store changes are saved.
 */
#include "app/preferences/dictation/GlobalDefaultsForm.h"

#include "app/preferences/PreferencesWidgets.h"
#include "app/preferences/ScreenTextConsentDialog.h"
#include "app/preferences/dictation/DictationModeComparisonView.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace quill {

// A value outside the four handled modes falls through the switch and gets an empty description.
QString rewriteModeDescription(DictationRewriteMode mode)
{
    switch (mode) {
    case DictationRewriteMode::transcriptionOnly:
        return QStringLiteral("Insert transcript verbatim with minimal formatting");
    case DictationRewriteMode::cleanup:
        return QStringLiteral("Add punctuation, casing, and light grammar fixes");
    case DictationRewriteMode::clarify:
        return QStringLiteral("Remove filler words and improve clarity");
    case DictationRewriteMode::polish:
        return QStringLiteral("Full rewrite in your voice (current behavior)");
    }
    return {};
}

// As with the rewrite modes, an unhandled value gets an empty description.
QString clipboardModeDescription(ClipboardContextMode mode)
{
    switch (mode) {
    case ClipboardContextMode::off:
        return QStringLiteral("Never include clipboard content");
    // Where the text goes is said with the choice that sends it.
    case ClipboardContextMode::on:
        return QStringLiteral("Always include clipboard content. It is sent to the Quillbend service with each "
                              "dictation.");
    case ClipboardContextMode::recentOnly:
        return QStringLiteral("Include if copied in the last 10 seconds. It is sent to the Quillbend service with "
                              "the dictation.");
    }
    return {};
}

namespace {
// Reparents control into the row, so controls created without a parent, like the two combo boxes,
// end up owned by it. The trailing stretch keeps the label and control at their natural width on
// the left.
QWidget *labelledRow(const QString &title, QWidget *control, QWidget *parent)
{
    auto *row = new QWidget(parent);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QLabel(title, row));
    control->setParent(row);
    layout->addWidget(control);
    layout->addStretch(1);
    return row;
}
} // namespace

// create() puts the model in a shared_ptr, which its loads need in order to keep it alive while
// they run.
GlobalDefaultsForm::GlobalDefaultsForm(const DictationPreferencesServices &services, QWidget *parent)
    : QScrollArea(parent)
    , m_model(GlobalDefaultsViewModel::create(services))
    , m_permissions(services.permissions)
{
    setObjectName(QStringLiteral("GlobalDefaultsForm"));
    // The content follows the viewport's width, and the horizontal bar is turned off, so rows wrap
    // or shrink rather than scroll sideways.
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Created without a parent: setWidget at the end hands it to the scroll area, which then owns
    // it.
    auto *content = new QWidget;
    auto *form = new QVBoxLayout(content);
    form->setContentsMargins(20, 16, 20, 16);
    form->setSpacing(4);

    // Dictation
    QVBoxLayout *dictation = addFormSection(form, QStringLiteral("Dictation"), content);
    dictation->setSpacing(4);
    m_rewriteMode = new QComboBox;
    for (DictationRewriteMode mode : allCases<DictationRewriteMode>())
        m_rewriteMode->addItem(displayName(mode));
    // activated fires only on user choices, not on the setCurrentIndex in refresh, so refreshing
    // never writes back to the model. The index is a position in allCases, which is also the order
    // the items were added in.
    connect(m_rewriteMode, &QComboBox::activated, this,
            [this](int index) { m_model->setRewriteMode(allCases<DictationRewriteMode>().value(index)); });
    dictation->addWidget(labelledRow(QStringLiteral("Rewrite Mode:"), m_rewriteMode, content));
    m_rewriteDescription = secondaryLabel({}, TextStyle::caption, content);
    dictation->addWidget(m_rewriteDescription);
    m_compareToggle = new QToolButton(content);
    m_compareToggle->setObjectName(QStringLiteral("compareModes"));
    m_compareToggle->setText(QStringLiteral("Compare all modes"));
    m_compareToggle->setAutoRaise(true);
    m_compareToggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_compareToggle->setArrowType(Qt::RightArrow);
    applyTextStyle(m_compareToggle, TextStyle::caption);
    // Only flips the flag in the model; the arrow and the comparison's visibility follow in
    // refresh.
    connect(m_compareToggle, &QToolButton::clicked, this,
            [this] { m_model->setShowModeComparison(!m_model->showModeComparison()); });
    dictation->addWidget(m_compareToggle);
    m_comparison = new DictationModeComparisonView(content);
    dictation->addWidget(m_comparison);

    // Persona
    QVBoxLayout *persona = addFormSection(form, QStringLiteral("Persona"), content);
    persona->addWidget(
        secondaryLabel(QStringLiteral("Your writing style profile. Parlex matches this voice when rewriting."),
                       TextStyle::caption, content));
    m_loadingRow = new QWidget(content);
    {
        auto *row = new QHBoxLayout(m_loadingRow);
        row->setContentsMargins(0, 0, 0, 0);
        auto *spinner = new QProgressBar(m_loadingRow);
        // A 0..0 range makes the progress bar show a busy indicator instead of a value.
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
    connect(m_persona, &QComboBox::activated, this,
            [this](int index) { m_model->choosePersona(m_persona->itemData(index).toString()); });
    m_personaRow = labelledRow(QStringLiteral("Persona:"), m_persona, content);
    persona->addWidget(m_personaRow);
    m_noPersonas = secondaryLabel(QStringLiteral("No personas available"), TextStyle::body, content);
    persona->addWidget(m_noPersonas);
    {
        auto *links = new QHBoxLayout;
        SymbolButton *refresh = linkButton(QStringLiteral("Refresh Personas"), {}, content);
        connect(refresh, &QAbstractButton::clicked, this, [this] { m_model->loadPersonas(); });
        SymbolButton *manage
            = linkButton(QStringLiteral("Manage Personas "), QStringLiteral("arrow.up.right"), content);
        connect(manage, &QAbstractButton::clicked, this,
                [this] { m_model->openFrontend(QStringLiteral("/personas")); });
        links->addWidget(refresh);
        links->addWidget(secondaryLabel(QStringLiteral("\u00B7"), TextStyle::body, content));
        links->addWidget(manage);
        links->addStretch(1);
        persona->addLayout(links);
    }

    // Knowledge cards
    m_cardsSection = new QWidget(content);
    {
        auto *sectionForm = new QVBoxLayout(m_cardsSection);
        sectionForm->setContentsMargins(0, 0, 0, 0);
        sectionForm->setSpacing(4);
        QVBoxLayout *cards = addFormSection(sectionForm, QStringLiteral("Knowledge Cards"), m_cardsSection);
        cards->addWidget(
            secondaryLabel(QStringLiteral("Background info that helps Parlex write more accurately in your voice."),
                           TextStyle::caption, m_cardsSection));
        m_cardsLayout = new QVBoxLayout;
        m_cardsLayout->setSpacing(6);
        cards->addLayout(m_cardsLayout);
        SymbolButton *edit
            = linkButton(QStringLiteral("Edit Cards "), QStringLiteral("arrow.up.right"), m_cardsSection);
        connect(edit, &QAbstractButton::clicked, this, [this] { m_model->openFrontend(QStringLiteral("/knowledge")); });
        cards->addWidget(edit);
    }
    form->addWidget(m_cardsSection);

    // Context sources
    QVBoxLayout *context = addFormSection(form, QStringLiteral("Context Sources"), content, 8);
    m_clipboard = new RadioGroup(
        QStringLiteral("Clipboard:"),
        {QStringLiteral("Off"), QStringLiteral("Always"), QStringLiteral("If recently copied")}, content);
    // The clicked id is read as a position in allCases<ClipboardContextMode>(), so the labels must
    // be listed in that order.
    connect(m_clipboard->group(), &QButtonGroup::idClicked, this,
            [this](int id) { m_model->setClipboardContextMode(allCases<ClipboardContextMode>().value(id)); });
    context->addWidget(m_clipboard);
    m_clipboardDescription = secondaryLabel({}, TextStyle::caption, content);
    context->addWidget(m_clipboardDescription);
    m_selection = new QCheckBox(QStringLiteral("Include selection"), content);
    // clicked, unlike toggled, is not emitted by setChecked, so refresh's updates do not echo back
    // to the model.
    connect(m_selection, &QCheckBox::clicked, this, [this](bool on) { m_model->setSelectionContextEnabled(on); });
    m_url = new QCheckBox(QStringLiteral("Include browser URL"), content);
    connect(m_url, &QCheckBox::clicked, this, [this](bool on) { m_model->setUrlContextEnabled(on); });
    m_screenshot = new QCheckBox(QStringLiteral("Include screenshot OCR"), content);
    m_screenshot->setObjectName(QStringLiteral("screenshotSwitch"));
    // The model may refuse to enable this and ask for consent instead. The box has already flipped
    // by then, so askForScreenTextConsent refreshes to put it back.
    connect(m_screenshot, &QCheckBox::clicked, this, [this](bool on) { m_model->setScreenshotOCRContextEnabled(on); });
    context->addWidget(m_selection);
    context->addWidget(m_url);
    context->addWidget(m_screenshot);

    // Output
    QVBoxLayout *output = addFormSection(form, QStringLiteral("Output"), content);
    m_output = new RadioGroup(QStringLiteral("Output Mode:"),
                              {QStringLiteral("Auto-paste"), QStringLiteral("Copy Only")}, content);
    // As with the clipboard, the id is a position in allCases<OutputMode>().
    connect(m_output->group(), &QButtonGroup::idClicked, this,
            [this](int id) { m_model->setDefaultOutputMode(allCases<OutputMode>().value(id)); });
    output->addWidget(m_output);
    m_streaming = new QCheckBox(QStringLiteral("Streaming insertion"), content);
    connect(m_streaming, &QCheckBox::clicked, this, [this](bool on) { m_model->setStreamingInsertion(on); });
    output->addWidget(m_streaming);
    output->addWidget(
        secondaryLabel(QStringLiteral("Show text as it generates (typewriter effect)"), TextStyle::caption, content));
    m_smartPaste = new QCheckBox(QStringLiteral("Smart paste"), content);
    connect(m_smartPaste, &QCheckBox::clicked, this, [this](bool on) { m_model->setSmartPasteEnabled(on); });
    output->addWidget(m_smartPaste);
    output->addWidget(secondaryLabel(QStringLiteral("Adjust spacing and capitalization based on cursor position"),
                                     TextStyle::caption, content));
    form->addStretch(1);
    setWidget(content);

    // refresh runs once here for the initial values, then again after every change of the model.
    connect(m_model.get(), &GlobalDefaultsViewModel::changed, this, &GlobalDefaultsForm::refresh);
    connect(m_model.get(), &GlobalDefaultsViewModel::screenTextConsentNeeded, this,
            &GlobalDefaultsForm::askForScreenTextConsent);
    refresh();
}

GlobalDefaultsForm::~GlobalDefaultsForm()
{
    // A load still running keeps the view model; it must no longer reach this form.
    m_model->disconnect(this);
    // While not shown, the model stops saving on store changes.
    m_model->setShown(false);
}

void GlobalDefaultsForm::showEvent(QShowEvent *event)
{
    QScrollArea::showEvent(event);
    // Showing starts a persona load in the model, each time the form comes on screen.
    m_model->setShown(true);
}

void GlobalDefaultsForm::hideEvent(QHideEvent *event)
{
    QScrollArea::hideEvent(event);
    m_model->setShown(false);
}

void GlobalDefaultsForm::askForScreenTextConsent()
{
    // refresh puts the box back to the stored value, which is still off.
    refresh(); // the switch stays off until the user allows
    auto *dialog = new ScreenTextConsentDialog(*m_permissions, window());
    // Only a weak reference is captured, so an answer arriving after the model is gone does
    // nothing. The connection's context is the dialog, so it ends with the dialog.
    std::weak_ptr<GlobalDefaultsViewModel> model = m_model;
    connect(dialog, &ScreenTextConsentDialog::answered, dialog, [model](bool granted) {
        if (const auto alive = model.lock())
            alive->screenTextConsentAnswered(granted);
    });
    dialog->open();
}

void GlobalDefaultsForm::refresh()
{
    const GlobalDefaults &d = m_model->defaults();
    // indexOf gives -1 for a mode not in allCases, which leaves the combo with no selection.
    m_rewriteMode->setCurrentIndex(int(allCases<DictationRewriteMode>().indexOf(d.rewriteMode)));
    m_rewriteDescription->setText(rewriteModeDescription(d.rewriteMode));
    m_compareToggle->setArrowType(m_model->showModeComparison() ? Qt::DownArrow : Qt::RightArrow);
    m_comparison->setVisible(m_model->showModeComparison());

    const bool loading = m_model->isLoadingPersonas();
    const QList<PersonaResponse> &personas = m_model->personas();
    m_loadingRow->setVisible(loading);
    // Exactly one of the loading row, the persona menu and the "no personas" note is visible.
    m_personaRow->setVisible(!loading && !personas.isEmpty());
    m_noPersonas->setVisible(!loading && personas.isEmpty());
    // Flattens the list into id, name pairs: one persona "a" named "Work" gives ["a", "Work"]. The
    // menu is refilled only when this differs from what was last drawn.
    QStringList shown;
    for (const PersonaResponse &persona : personas)
        shown << persona.personaId << persona.name;
    if (shown != m_shownPersonas) {
        m_shownPersonas = shown;
        m_persona->clear();
        // The None item's data is an empty string, the same value selectedPersonaId returns when
        // no persona is stored, so findData selects it in that case.
        m_persona->addItem(QStringLiteral("None (use server default)"), QString());
        for (const PersonaResponse &persona : personas)
            m_persona->addItem(persona.name, persona.personaId);
    }
    // A stored id missing from the list gives -1, leaving the menu with no selection.
    m_persona->setCurrentIndex(m_persona->findData(m_model->selectedPersonaId()));

    // Runs before the checks below so they apply to the current toggles.
    rebuildCards();
    m_cardsSection->setVisible(!m_model->knowledgeCards().isEmpty());
    for (QCheckBox *toggle : std::as_const(m_cardToggles))
        toggle->setChecked(d.defaultKnowledgeCardIds.contains(toggle->property("cardId").toString()));

    // RadioGroup is checked by position in allCases, the same mapping its idClicked handler uses.
    m_clipboard->setChecked(int(allCases<ClipboardContextMode>().indexOf(d.clipboardContextMode)));
    m_clipboardDescription->setText(clipboardModeDescription(d.clipboardContextMode));
    m_selection->setChecked(d.selectionContextEnabled);
    m_url->setChecked(d.urlContextEnabled);
    m_screenshot->setChecked(d.screenshotOCRContextEnabled);
    m_output->setChecked(int(allCases<OutputMode>().indexOf(d.defaultOutputMode)));
    m_streaming->setChecked(d.streamingInsertion);
    m_smartPaste->setChecked(d.smartPasteEnabled);
}

// Rebuilds the card checkboxes only when the card list's id, name pairs differ from those last
// drawn. Otherwise the existing toggles are kept, and their checked state is set by refresh.
void GlobalDefaultsForm::rebuildCards()
{
    QStringList shown;
    for (const KnowledgeCardResponse &card : m_model->knowledgeCards())
        shown << card.knowledgeCardId << card.name;
    if (shown == m_shownCards)
        return;
    m_shownCards = shown;
    // Deleting the old checkboxes also takes them out of the layout.
    qDeleteAll(m_cardToggles);
    m_cardToggles.clear();
    for (const KnowledgeCardResponse &card : m_model->knowledgeCards()) {
        auto *toggle = new QCheckBox(literalMnemonic(card.name), m_cardsSection);
        toggle->setProperty("cardId", card.knowledgeCardId);
        // Each toggle's lambda captures its own card id, so a click reports that card.
        const QString id = card.knowledgeCardId;
        connect(toggle, &QCheckBox::clicked, this, [this, id](bool on) { m_model->setKnowledgeCard(id, on); });
        m_cardsLayout->addWidget(toggle);
        m_cardToggles.append(toggle);
    }
}

} // namespace quill
