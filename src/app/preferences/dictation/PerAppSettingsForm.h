// One application's settings form, thin over its view model: every control shows the effective
// value, dimmed beside "Default" while inherited, with a reset button while overridden.
#pragma once

#include "app/preferences/dictation/PerAppSettingsViewModel.h"

#include <QPointer>
#include <QScrollArea>

// Only pointers to these classes are held here, so forward declarations are enough.
class QCheckBox;
class QComboBox;
class QGraphicsOpacityEffect;
class QLabel;
class QVBoxLayout;

namespace quill {

class RadioGroup;
class SymbolButton;

// A control with the mark of where its value comes from: "Default", or a reset button.
class OverrideRow : public QWidget
{
    Q_OBJECT

public:
    // Takes over the control as a child; control() later returns that same widget.
    OverrideRow(QWidget *control, QWidget *parent = nullptr);
    // Called by the form on every refresh with the model's override flag for the row.
    void setOverridden(bool overridden);
    bool isOverridden() const { return m_overridden; }
    QWidget *control() const { return m_control; }
    SymbolButton *resetButton() const { return m_reset; }

Q_SIGNALS:
    // Emitted when the reset button is clicked; the form maps it to the model's reset for the
    // matching row.
    void resetClicked();

private:
    QWidget *m_control;
    QGraphicsOpacityEffect *m_opacity;
    SymbolButton *m_reset;
    QLabel *m_default;
    bool m_overridden = false;
};

class PerAppSettingsForm : public QScrollArea
{
    Q_OBJECT

public:
    PerAppSettingsForm(const DictationPreferencesServices &services, const QString &bundleId,
                       QWidget *parent = nullptr);
    ~PerAppSettingsForm() override;

    // The model is shared with any running load, so it can outlive this form.
    PerAppSettingsViewModel &viewModel() const { return *m_model; }

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void refresh();
    void rebuildCards();
    void askForScreenTextConsent();
    OverrideRow *addRow(QVBoxLayout *layout, QWidget *control, PerAppSettingsViewModel::Row row);

    // Shared with running loads, which may finish after the form is destroyed.
    std::shared_ptr<PerAppSettingsViewModel> m_model;
    // Used only to build the screen text consent dialog.
    Permissions *m_permissions;
    QLabel *m_title = nullptr;
    QComboBox *m_rewriteMode = nullptr;
    OverrideRow *m_rewriteRow = nullptr;
    QLabel *m_rewriteDescription = nullptr;
    QWidget *m_loadingRow = nullptr;
    QComboBox *m_persona = nullptr;
    OverrideRow *m_personaRow = nullptr;
    QLabel *m_noPersonas = nullptr;
    QWidget *m_transcriptionOnlyCards = nullptr;
    QWidget *m_cardsSection = nullptr;
    OverrideRow *m_cardsMark = nullptr;
    QVBoxLayout *m_cardsLayout = nullptr;
    QWidget *m_cardsBox = nullptr;
    QGraphicsOpacityEffect *m_cardsOpacity = nullptr;
    // The current card check boxes, children of the card box, replaced whenever the card list
    // changes.
    QList<QCheckBox *> m_cardToggles;
    // The id, name pairs last put into the menu, compared on each refresh to skip rebuilding it;
    // m_shownCards does the same for the card toggles.
    QStringList m_shownPersonas;
    QStringList m_shownCards;
    RadioGroup *m_clipboard = nullptr;
    OverrideRow *m_clipboardRow = nullptr;
    QLabel *m_clipboardDescription = nullptr;
    QCheckBox *m_selection = nullptr;
    OverrideRow *m_selectionRow = nullptr;
    QCheckBox *m_url = nullptr;
    OverrideRow *m_urlRow = nullptr;
    QCheckBox *m_screenshot = nullptr;
    OverrideRow *m_screenshotRow = nullptr;
    RadioGroup *m_output = nullptr;
    OverrideRow *m_outputRow = nullptr;
};

} // namespace quill
