// The Transcription tab of the preferences: the choice of transcription service, the on-device
// models, the remote service's mode and OpenAI key, and the vocabulary switch. Thin widgets over
// TranscriptionPreferencesViewModel, built once and updated in place on every change, so typed
// text, focus and the open list survive. The preferences window creates it anew each time the
// tab is selected.
#pragma once

#include "app/preferences/transcription/TranscriptionPreferencesViewModel.h"

#include <QMap>
#include <QPointer>
#include <QWidget>

class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QRadioButton;
class QToolButton;

namespace quill {

class GroupedSection;
class ServiceOptionRow;
class DrawnSymbolView;
class WhisperKitModelRow;

class TranscriptionPreferencesView : public QWidget
{
    Q_OBJECT

public:
    using Section = TranscriptionPreferencesViewModel::Section;

    TranscriptionPreferencesView(AppConfigStore &config, const TranscriptionServiceDependencies &dependencies,
                                 QWidget *parent = nullptr);
    ~TranscriptionPreferencesView() override;

    TranscriptionPreferencesViewModel &viewModel() const { return *m_viewModel; }

    // What tests and the eye look at.
    GroupedSection *section(Section section) const { return m_sections.value(section); }
    ServiceOptionRow *serviceRow(STTServiceType service) const { return m_serviceRows.value(service); }
    QWidget *serviceLoadingLine() const { return m_serviceLoading; }
    // What the selected service's warning symbol means, under the rows while it shows.
    QLabel *serviceWarningLabel() const { return m_serviceWarningText; }
    QWidget *downloadNotice() const { return m_downloadNotice; }
    QLabel *activeModelLabel() const { return m_activeModel; }
    QWidget *activeModelBadge() const { return m_activeRecommended; }
    QToolButton *modelListToggle() const { return m_modelListToggle; }
    QWidget *modelList() const { return m_modelList; }
    WhisperKitModelRow *modelRow(WhisperKitModel model) const { return m_modelRows.value(model); }
    QLabel *totalDiskUsageLabel() const { return m_total; }
    QCheckBox *autoDownloadSwitch() const { return m_autoDownload; }
    QRadioButton *modeButton(OpenAIWhisperMode mode) const;
    QWidget *configuredKeyLine() const { return m_configuredLine; }
    QPushButton *removeKeyButton() const { return m_removeKey; }
    QWidget *keyEntryForm() const { return m_entryForm; }
    QLineEdit *keyField() const { return m_keyField; }
    QPushButton *saveKeyButton() const { return m_saveKey; }
    QLabel *keyErrorLabel() const { return m_keyError; }
    QLabel *keyringCaption() const { return m_keyringCaption; }
    QWidget *subscriptionStatusLine() const { return m_subscriptionLine; }
    QLabel *subscriptionStatusLabel() const { return m_subscriptionText; }
    QCheckBox *learnVocabularySwitch() const { return m_learnVocabulary; }
    // The model-error alert while it is open.
    QMessageBox *modelErrorAlert() const;

public Q_SLOTS:
    // Brings every widget in line with the view model.
    void refresh();

protected:
    void changeEvent(QEvent *event) override;

private:
    GroupedSection *buildServiceSection();
    GroupedSection *buildModelSection();
    GroupedSection *buildOpenAISection();
    GroupedSection *buildVocabularySection();
    void refreshModels();
    void refreshOpenAI();
    void refreshAlert();
    void applyColors();

    TranscriptionPreferencesViewModel *m_viewModel;
    QMap<Section, GroupedSection *> m_sections;

    QMap<STTServiceType, ServiceOptionRow *> m_serviceRows;
    QWidget *m_serviceLoading = nullptr;
    QWidget *m_serviceWarning = nullptr;
    QLabel *m_serviceWarningText = nullptr;

    QWidget *m_downloadNotice = nullptr;
    QLabel *m_activeModel = nullptr;
    QWidget *m_activeRecommended = nullptr;
    QToolButton *m_modelListToggle = nullptr;
    QWidget *m_modelList = nullptr;
    QMap<WhisperKitModel, WhisperKitModelRow *> m_modelRows;
    QLabel *m_total = nullptr;
    QCheckBox *m_autoDownload = nullptr;

    QButtonGroup *m_modes = nullptr;
    QWidget *m_configuredLine = nullptr;
    DrawnSymbolView *m_configuredMark = nullptr;
    QPushButton *m_removeKey = nullptr;
    QWidget *m_entryForm = nullptr;
    QLineEdit *m_keyField = nullptr;
    QPushButton *m_saveKey = nullptr;
    QLabel *m_keyError = nullptr;
    QLabel *m_keyringCaption = nullptr;
    QWidget *m_subscriptionLine = nullptr;
    DrawnSymbolView *m_subscriptionMark = nullptr;
    QLabel *m_subscriptionText = nullptr;

    QCheckBox *m_learnVocabulary = nullptr;
    QPointer<QMessageBox> m_alert;
};

} // namespace quill
