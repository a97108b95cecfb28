// The form of the global dictation defaults, thin over its view model.
#pragma once

#include "app/preferences/dictation/GlobalDefaultsViewModel.h"

#include <QPointer>
#include <QScrollArea>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QToolButton;
class QVBoxLayout;

namespace quill {

class DictationModeComparisonView;
class RadioGroup;

class GlobalDefaultsForm : public QScrollArea
{
    Q_OBJECT

public:
    explicit GlobalDefaultsForm(const DictationPreferencesServices &services, QWidget *parent = nullptr);
    ~GlobalDefaultsForm() override;

    // A reference into the shared model, which lives at least as long as the form.
    GlobalDefaultsViewModel &viewModel() const { return *m_model; }

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void refresh();
    void rebuildCards();
    void askForScreenTextConsent();

    // Shared with running loads, so the model may outlive the form.
    std::shared_ptr<GlobalDefaultsViewModel> m_model;
    // Not owned: it is handed to the consent dialog.
    Permissions *m_permissions;
    QComboBox *m_rewriteMode = nullptr;
    QLabel *m_rewriteDescription = nullptr;
    QToolButton *m_compareToggle = nullptr;
    DictationModeComparisonView *m_comparison = nullptr;
    QWidget *m_loadingRow = nullptr;
    QWidget *m_personaRow = nullptr;
    QComboBox *m_persona = nullptr;
    QLabel *m_noPersonas = nullptr;
    QWidget *m_cardsSection = nullptr;
    QVBoxLayout *m_cardsLayout = nullptr;
    // The checkboxes made by rebuildCards, each carrying its card id in the "cardId" property.
    QList<QCheckBox *> m_cardToggles;
    // The id, name pairs last drawn, flattened. refresh and rebuildCards compare against them to
    // skip rebuilding.
    QStringList m_shownPersonas;
    QStringList m_shownCards;
    RadioGroup *m_clipboard = nullptr;
    QLabel *m_clipboardDescription = nullptr;
    QCheckBox *m_selection = nullptr;
    QCheckBox *m_url = nullptr;
    QCheckBox *m_screenshot = nullptr;
    RadioGroup *m_output = nullptr;
    QCheckBox *m_streaming = nullptr;
    QCheckBox *m_smartPaste = nullptr;
};

// The texts under the rewrite mode and the clipboard pickers.
QString rewriteModeDescription(DictationRewriteMode mode);
// An unhandled value gets an empty string.
QString clipboardModeDescription(ClipboardContextMode mode);

} // namespace quill
