/*
 * Builds the Transcription preferences page once from four grouped sections and keeps it in step
 * with a view model it owns. User actions go straight to view-model methods through signal
 * connections. The view model's changed signal triggers refresh, which shows the sections the view
 * model lists, pushes row data into the service and model rows, and sets checkbox, field and
 * button states. Checkboxes are set under a QSignalBlocker, and the key field only when its text
 * differs, so a refresh does not echo back into the view model. On every refresh a model-error
 * alert is opened, updated or closed to match the view model.
 */
#include "app/preferences/transcription/TranscriptionPreferencesView.h"

#include "app/preferences/PreferencesWidgets.h"
#include "app/preferences/TranscriptionWidgets.h"
#include "app/preferences/transcription/ServiceOptionRow.h"
#include "app/preferences/transcription/WhisperKitModelRow.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

namespace quill {

namespace {

// A horizontal layout without margins; with a parent it becomes that widget's layout, otherwise
// the caller adds it to another layout.
QHBoxLayout *tightRow(QWidget *parent = nullptr)
{
    auto *layout = parent ? new QHBoxLayout(parent) : new QHBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    return layout;
}

} // namespace

TranscriptionPreferencesView::TranscriptionPreferencesView(AppConfigStore &config,
                                                           const TranscriptionServiceDependencies &dependencies,
                                                           QWidget *parent)
    : QWidget(parent)
    , m_viewModel(new TranscriptionPreferencesViewModel(config, dependencies, this))
{
    setObjectName(QStringLiteral("transcriptionPreferences"));
    auto *layout = new QVBoxLayout(this);
    layout->setSpacing(18);
    // Sections are stored by key so refresh can show and hide them, then added to the layout in
    // the fixed order below, whatever the map's own order.
    m_sections.insert(Section::transcriptionService, buildServiceSection());
    m_sections.insert(Section::whisperKitModels, buildModelSection());
    m_sections.insert(Section::openAIWhisperSettings, buildOpenAISection());
    m_sections.insert(Section::vocabulary, buildVocabularySection());
    for (const Section section : {Section::transcriptionService, Section::whisperKitModels,
                                  Section::openAIWhisperSettings, Section::vocabulary})
        layout->addWidget(m_sections.value(section));
    layout->addStretch(1);

    // Connected before the first refresh, so every later change in the view model redraws the
    // page.
    connect(m_viewModel, &TranscriptionPreferencesViewModel::changed, this, &TranscriptionPreferencesView::refresh);
    // applyColors touches widgets from several sections, so it can run only after all four are
    // built.
    applyColors();
    refresh();
}

TranscriptionPreferencesView::~TranscriptionPreferencesView() = default;

GroupedSection *TranscriptionPreferencesView::buildServiceSection()
{
    auto *section = new GroupedSection(QStringLiteral("Transcription Service"), this);
    // One row per service, kept by service so refresh can find the row for each ServiceRow the
    // view model lists.
    for (const STTServiceType service : allCases<STTServiceType>()) {
        auto *row = new ServiceOptionRow(service, section);
        m_serviceRows.insert(service, row);
        // clicked, not toggled: choosing the selected service saves again.
        connect(row, &QAbstractButton::clicked, this, [this, service] { m_viewModel->selectService(service); });
        section->addRow(row);
    }
    // A single loading line for the whole section, shown by refresh while the view model reports
    // that the service is loading.
    m_serviceLoading = new QWidget(section);
    auto *loading = tightRow(m_serviceLoading);
    loading->setContentsMargins(0, 4, 0, 4);
    loading->setSpacing(6);
    loading->addWidget(new SpinnerView(12, m_serviceLoading));
    loading->addWidget(secondaryCaption(QStringLiteral("Loading transcription service..."), m_serviceLoading));
    loading->addStretch(1);
    // Under the rows, and gone while nothing loads: no line of its own.
    section->addRow(m_serviceLoading, false);

    m_serviceWarning = new QWidget(section);
    auto *warning = tightRow(m_serviceWarning);
    warning->setContentsMargins(0, 6, 0, 6);
    warning->setSpacing(8);
    warning->addWidget(new DrawnSymbolView(TranscriptionSymbol::exclamationmarkTriangleFill,
                                           TranscriptionColors::orange(), 13, m_serviceWarning),
                       0, Qt::AlignTop);
    // Plain text, so the warning text from the view model is never read as rich text.
    m_serviceWarningText = new QLabel(m_serviceWarning);
    m_serviceWarningText->setObjectName(QStringLiteral("serviceWarning"));
    m_serviceWarningText->setTextFormat(Qt::PlainText);
    m_serviceWarningText->setWordWrap(true);
    m_serviceWarningText->setFont(calloutFont(font()));
    warning->addWidget(m_serviceWarningText, 1);
    // Added by the plain addRow call, unlike the loading line; refresh shows it only while some
    // row has warning text.
    section->addRow(m_serviceWarning);
    return section;
}

GroupedSection *TranscriptionPreferencesView::buildModelSection()
{
    auto *section = new GroupedSection(QStringLiteral("WhisperKit Models"), this);

    auto *status = new QVBoxLayout;
    status->setSpacing(6);
    // A notice shown while the view model reports that the recommended model is downloading.
    m_downloadNotice = new QWidget(section);
    auto *notice = tightRow(m_downloadNotice);
    notice->setSpacing(6);
    notice->addWidget(new SpinnerView(13, m_downloadNotice));
    auto *noticeText = new QLabel(QStringLiteral("Recommended model downloading…"), m_downloadNotice);
    noticeText->setFont(calloutFont(font()));
    noticeText->setObjectName(QStringLiteral("secondaryText"));
    notice->addWidget(noticeText);
    notice->addStretch(1);
    status->addWidget(m_downloadNotice);

    auto *active = new QHBoxLayout;
    active->setSpacing(6);
    auto *activeTitle = new QLabel(QStringLiteral("Active:"), section);
    activeTitle->setFont(calloutFont(font()));
    activeTitle->setObjectName(QStringLiteral("secondaryText"));
    m_activeModel = new QLabel(section);
    m_activeModel->setFont(calloutFont(font()));
    // The badge shows only when the active model equals the recommended model.
    m_activeRecommended = new BadgeLabel(BadgeLabel::Kind::recommended, section);
    active->addWidget(activeTitle);
    active->addWidget(m_activeModel);
    active->addWidget(m_activeRecommended);
    active->addStretch(1);
    status->addLayout(active);
    section->addRow(formRow(status, section));

    auto *disclosure = new QVBoxLayout;
    disclosure->setSpacing(4);
    // The arrow marks the list state: refreshModels sets it to point down while the list is open
    // and right while it is closed.
    m_modelListToggle = new QToolButton(section);
    m_modelListToggle->setText(QStringLiteral("All Models"));
    m_modelListToggle->setAutoRaise(true);
    m_modelListToggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_modelListToggle->setArrowType(Qt::RightArrow);
    m_modelListToggle->setIconSize(QSize(10, 10));
    // The whole label toggles, the text as the arrow.
    connect(m_modelListToggle, &QToolButton::clicked, this,
            [this] { m_viewModel->setModelListExpanded(!m_viewModel->isModelListExpanded()); });
    disclosure->addWidget(m_modelListToggle, 0, Qt::AlignLeft);

    // The list is built once, with one row per model; its visibility follows the view model's
    // expanded flag.
    m_modelList = new QWidget(section);
    auto *list = new QVBoxLayout(m_modelList);
    list->setContentsMargins(16, 0, 0, 0);
    list->setSpacing(2);
    for (const WhisperKitModel model : allCases<WhisperKitModel>()) {
        auto *row = new WhisperKitModelRow(model, m_modelList);
        m_modelRows.insert(model, row);
        // Row actions go directly to the view model; the rows themselves change only through
        // refresh.
        connect(row, &WhisperKitModelRow::downloadRequested, m_viewModel,
                &TranscriptionPreferencesViewModel::downloadModel);
        connect(row, &WhisperKitModelRow::deleteRequested, m_viewModel,
                &TranscriptionPreferencesViewModel::deleteModel);
        connect(row, &WhisperKitModelRow::useRequested, m_viewModel, &TranscriptionPreferencesViewModel::useModel);
        list->addWidget(row);
    }
    // The total disk usage sits right-aligned under the list and is updated only while the list is
    // open.
    m_total = secondaryCaption(QString(), m_modelList);
    list->addWidget(m_total, 0, Qt::AlignRight);
    disclosure->addWidget(m_modelList);
    section->addRow(formRow(disclosure, section));

    m_autoDownload = new QCheckBox(QStringLiteral("Auto-download recommended model on first run"), section);
    m_autoDownload->setFont(calloutFont(font()));
    // toggled fires on every change, including changes made in code, which is why refreshModels
    // sets the box with signals blocked.
    connect(m_autoDownload, &QCheckBox::toggled, m_viewModel,
            &TranscriptionPreferencesViewModel::setAutoDownloadEnabled);
    auto *autoRow = new QHBoxLayout;
    autoRow->addWidget(m_autoDownload);
    section->addRow(formRow(autoRow, section));
    return section;
}

GroupedSection *TranscriptionPreferencesView::buildOpenAISection()
{
    auto *section = new GroupedSection(QStringLiteral("OpenAI Whisper Settings"), this);

    auto *modeRow = new QHBoxLayout;
    modeRow->setSpacing(12);
    modeRow->addWidget(new QLabel(QStringLiteral("Mode:"), section), 0, Qt::AlignTop);
    auto *choices = new QVBoxLayout;
    choices->setSpacing(4);
    // Buttons are registered with their mode as id, so idClicked and modeButton convert between
    // ids and modes by casting.
    m_modes = new QButtonGroup(this);
    const std::pair<OpenAIWhisperMode, QString> modes[] = {
        {OpenAIWhisperMode::byok, QStringLiteral("Use my API key")},
        {OpenAIWhisperMode::backendRouted, QStringLiteral("Use Quillbend (included with subscription)")},
    };
    for (const auto &[mode, title] : modes) {
        auto *button = new QRadioButton(title, section);
        m_modes->addButton(button, int(mode));
        choices->addWidget(button);
    }
    modeRow->addLayout(choices);
    modeRow->addStretch(1);
    // idClicked fires only on clicks, so refreshOpenAI checking a button does not call back into
    // the view model.
    connect(m_modes, &QButtonGroup::idClicked, this,
            [this](int id) { m_viewModel->setOpenAIWhisperMode(OpenAIWhisperMode(id)); });
    section->addRow(formRow(modeRow, section));

    auto *key = new QVBoxLayout;
    key->setSpacing(8);

    // Shown in place of the entry form when a key exists in BYOK mode; refreshOpenAI keeps exactly
    // one of the two visible in that mode.
    m_configuredLine = new QWidget(section);
    auto *configured = tightRow(m_configuredLine);
    configured->setSpacing(6);
    m_configuredMark = new DrawnSymbolView(TranscriptionSymbol::checkmarkCircleFill, {}, 15, m_configuredLine);
    configured->addWidget(m_configuredMark);
    configured->addWidget(new QLabel(QStringLiteral("API key configured"), m_configuredLine));
    configured->addStretch(1);
    m_removeKey = new QPushButton(QStringLiteral("Remove"), m_configuredLine);
    connect(m_removeKey, &QPushButton::clicked, m_viewModel, &TranscriptionPreferencesViewModel::removeKey);
    configured->addWidget(m_removeKey);
    key->addWidget(m_configuredLine);

    m_entryForm = new QWidget(section);
    auto *entry = new QVBoxLayout(m_entryForm);
    entry->setContentsMargins(0, 0, 0, 0);
    entry->setSpacing(6);
    auto *field = new QHBoxLayout;
    field->setSpacing(8);
    m_keyField = new QLineEdit(m_entryForm);
    m_keyField->setEchoMode(QLineEdit::Password);
    m_keyField->setPlaceholderText(QStringLiteral("sk-..."));
    m_keyField->setAccessibleName(QStringLiteral("OpenAI API key"));
    // textEdited rather than textChanged: it fires only on user edits, so refreshOpenAI writing
    // the field does not send the text back.
    connect(m_keyField, &QLineEdit::textEdited, m_viewModel, &TranscriptionPreferencesViewModel::setOpenAIKeyInput);
    m_saveKey = new QPushButton(QStringLiteral("Save"), m_entryForm);
    // Return in the field does nothing: only the button saves.
    m_saveKey->setAutoDefault(false);
    connect(m_saveKey, &QPushButton::clicked, m_viewModel, &TranscriptionPreferencesViewModel::saveKey);
    field->addWidget(m_keyField, 1);
    field->addWidget(m_saveKey);
    entry->addLayout(field);
    // Red error text, visible only while the view model has a validation error.
    m_keyError = new QLabel(m_entryForm);
    m_keyError->setFont(captionFont(font()));
    m_keyError->setWordWrap(true);
    entry->addWidget(m_keyError);
    // The keys live in the desktop's keyring (Secret Service).
    m_keyringCaption
        = secondaryCaption(QStringLiteral("Your API key is stored securely in the system keyring"), m_entryForm);
    entry->addWidget(m_keyringCaption);
    key->addWidget(m_entryForm);

    // Subscription status for the routed mode, hidden in BYOK mode.
    m_subscriptionLine = new QWidget(section);
    auto *subscription = tightRow(m_subscriptionLine);
    subscription->setSpacing(6);
    m_subscriptionMark = new DrawnSymbolView(TranscriptionSymbol::checkmarkCircleFill, {}, 15, m_subscriptionLine);
    m_subscriptionText = new QLabel(m_subscriptionLine);
    subscription->addWidget(m_subscriptionMark);
    subscription->addWidget(m_subscriptionText);
    subscription->addStretch(1);
    key->addWidget(m_subscriptionLine);

    section->addRow(formRow(key, section));
    return section;
}

GroupedSection *TranscriptionPreferencesView::buildVocabularySection()
{
    auto *section = new GroupedSection(QStringLiteral("Vocabulary"), this);
    auto *content = new QVBoxLayout;
    content->setSpacing(4);
    m_learnVocabulary = new QCheckBox(QStringLiteral("Learn vocabulary"), section);
    // Like the auto-download switch, refresh sets this box with its signals blocked.
    connect(m_learnVocabulary, &QCheckBox::toggled, m_viewModel,
            &TranscriptionPreferencesViewModel::setLearnVocabularyHints);
    content->addWidget(m_learnVocabulary);
    auto *caption = secondaryCaption(
        QStringLiteral("Automatically learn terms from your context to improve transcription accuracy."), section);
    caption->setWordWrap(true);
    content->addWidget(caption);
    section->addRow(formRow(content, section));
    return section;
}

QRadioButton *TranscriptionPreferencesView::modeButton(OpenAIWhisperMode mode) const
{
    // Null if the group holds no button for the mode or that button is not a radio button.
    return qobject_cast<QRadioButton *>(m_modes->button(int(mode)));
}

void TranscriptionPreferencesView::refresh()
{
    const TranscriptionPreferencesViewModel &vm = *m_viewModel;
    // Each section in the map is shown only if the view model lists it this time.
    const QList<Section> shown = vm.sections();
    for (auto it = m_sections.cbegin(); it != m_sections.cend(); ++it)
        it.value()->setVisible(shown.contains(it.key()));

    QString warning;
    // The text of the last row that shows a warning is used; if no row warns, the text stays empty
    // and the line is hidden.
    for (const TranscriptionPreferencesViewModel::ServiceRow &row : vm.serviceRows()) {
        m_serviceRows.value(row.service)->setRow(row);
        if (row.showsWarning)
            warning = row.warningText;
    }
    m_serviceWarningText->setText(warning);
    m_serviceWarning->setVisible(!warning.isEmpty());
    m_serviceLoading->setVisible(vm.isLoadingTranscriptionService());

    // Hidden sections are not refreshed, so their widgets keep old values until they are shown
    // again.
    if (shown.contains(Section::whisperKitModels))
        refreshModels();
    if (shown.contains(Section::openAIWhisperSettings))
        refreshOpenAI();

    // Set only on a mismatch and with signals blocked, so the toggled connection does not write
    // the value back to the view model.
    if (m_learnVocabulary->isChecked() != vm.learnVocabularyHints()) {
        const QSignalBlocker blocker(m_learnVocabulary);
        m_learnVocabulary->setChecked(vm.learnVocabularyHints());
    }
    refreshAlert();
}

void TranscriptionPreferencesView::refreshModels()
{
    const TranscriptionPreferencesViewModel &vm = *m_viewModel;
    m_downloadNotice->setVisible(vm.showsDownloadNotice());
    m_activeModel->setText(displayName(vm.activeModel()));
    m_activeRecommended->setVisible(vm.activeModel() == TranscriptionPreferencesViewModel::recommendedModel);

    const bool expanded = vm.isModelListExpanded();
    m_modelListToggle->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
    m_modelList->setVisible(expanded);
    // While the list is closed, the rows and total are left as they are; the first refresh with
    // the list open updates them.
    if (expanded) {
        for (const TranscriptionPreferencesViewModel::ModelRow &row : vm.modelRows())
            m_modelRows.value(row.model)->setRow(row);
        m_total->setText(QStringLiteral("Total: ") + vm.totalDiskUsage());
    }
    if (m_autoDownload->isChecked() != vm.isAutoDownloadEnabled()) {
        const QSignalBlocker blocker(m_autoDownload);
        m_autoDownload->setChecked(vm.isAutoDownloadEnabled());
    }
}

void TranscriptionPreferencesView::refreshOpenAI()
{
    const TranscriptionPreferencesViewModel &vm = *m_viewModel;
    const OpenAIWhisperMode mode = vm.openAIWhisperMode();
    // The view model's mode must have a button here, because the pointer is used unchecked. Only
    // an unchecked button is checked, and the group's default exclusivity unchecks the other one.
    if (QAbstractButton *button = m_modes->button(int(mode)); !button->isChecked())
        button->setChecked(true);

    const bool byok = mode == OpenAIWhisperMode::byok;
    m_configuredLine->setVisible(byok && vm.hasOpenAIKey());
    m_entryForm->setVisible(byok && !vm.hasOpenAIKey());
    // Writes the field only when it differs, so the cursor stays put while refresh sees the same
    // text the user just typed.
    if (m_keyField->text() != vm.openAIKeyInput())
        m_keyField->setText(vm.openAIKeyInput());
    m_saveKey->setText(vm.saveButtonTitle());
    m_saveKey->setEnabled(vm.isSaveEnabled());
    m_keyError->setVisible(vm.keyValidationError().has_value());
    // With no error the text is empty, so the label is cleared as well as hidden.
    m_keyError->setText(vm.keyValidationError().value_or(QString()));

    m_subscriptionLine->setVisible(!byok);
    const QPalette &p = palette();
    // In the routed mode the line turns green with a check when a usable key exists, and orange
    // with a warning otherwise.
    if (vm.hasUsableAPIKey()) {
        m_subscriptionMark->setSymbol(TranscriptionSymbol::checkmarkCircleFill, TranscriptionColors::green(p));
        m_subscriptionText->setText(QStringLiteral("Ready to use with your Quillbend subscription"));
    } else {
        m_subscriptionMark->setSymbol(TranscriptionSymbol::exclamationmarkTriangleFill, TranscriptionColors::orange());
        m_subscriptionText->setText(QStringLiteral("Please log in to use this option"));
    }
}

QMessageBox *TranscriptionPreferencesView::modelErrorAlert() const { return m_alert; }

void TranscriptionPreferencesView::refreshAlert()
{
    const TranscriptionPreferencesViewModel &vm = *m_viewModel;
    // With no error, any open alert is closed; WA_DeleteOnClose then deletes it, and the QPointer
    // becomes null once it is gone.
    if (!vm.isShowingModelError()) {
        if (m_alert)
            m_alert->close();
        return;
    }
    // An open alert only gets the new text, so repeated refreshes never stack dialogs.
    if (m_alert) {
        m_alert->setText(vm.modelErrorText());
        return;
    }
    m_alert = new QMessageBox(QMessageBox::Warning, QStringLiteral("Model Error"), vm.modelErrorText(),
                              QMessageBox::NoButton, this);
    m_alert->setAttribute(Qt::WA_DeleteOnClose);
    m_alert->setWindowModality(Qt::WindowModal);
    // A single OK button in the reject role, also serving as the Escape and default button, so
    // every way out finishes the dialog.
    QPushButton *ok = m_alert->addButton(QStringLiteral("OK"), QMessageBox::RejectRole);
    m_alert->setDefaultButton(ok);
    m_alert->setEscapeButton(ok);
    // finished is emitted however the dialog ends, including the close in refreshAlert, and tells
    // the view model the error is dismissed.
    connect(m_alert, &QMessageBox::finished, m_viewModel, &TranscriptionPreferencesViewModel::dismissModelError);
    // open() shows the dialog window-modal and returns at once, so refresh is not blocked.
    m_alert->open();
}

void TranscriptionPreferencesView::applyColors()
{
    const QPalette &p = palette();
    setTextColor(m_keyError, TranscriptionColors::red(p));
    setTextColor(m_removeKey, TranscriptionColors::red(p));
    m_configuredMark->setSymbol(TranscriptionSymbol::checkmarkCircleFill, TranscriptionColors::green(p));
    // Labels named secondaryText get the secondary color, so new labels need that object name to
    // follow palette changes.
    for (QLabel *label : findChildren<QLabel *>(QStringLiteral("secondaryText")))
        setTextColor(label, TranscriptionColors::secondary(p));
}

void TranscriptionPreferencesView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // A palette change recolors the fixed widgets and then refreshes, because refreshOpenAI takes
    // the subscription mark's color from the palette.
    if (event->type() == QEvent::PaletteChange) {
        applyColors();
        refresh();
    }
}

} // namespace quill
