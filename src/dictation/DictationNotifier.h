// The application-wide notices that send the user from the HUD or the onboarding to the
// preferences window, and the onboarding's end. The shell listens; anyone may post. Main thread
// only.
#pragma once

#include <QObject>
#include <QString>

namespace quill {

class DictationNotifier final : public QObject
{
    Q_OBJECT

public:
    static inline const QString openPreferencesForAppName = QStringLiteral("openPreferencesForApp");
    static inline const QString openPreferencesTranscriptionName = QStringLiteral("openPreferencesTranscription");
    static inline const QString openPreferencesHotkeysName = QStringLiteral("openPreferencesHotkeys");
    static inline const QString closeOnboardingName = QStringLiteral("closeOnboarding");

    static DictationNotifier &shared();

    void postOpenPreferencesForApp(const QString &bundleId) { Q_EMIT openPreferencesForApp(bundleId); }
    void postOpenPreferencesTranscription() { Q_EMIT openPreferencesTranscription(); }
    // The onboarding's: its "Customize Shortcuts" and its end.
    void postOpenPreferencesHotkeys() { Q_EMIT openPreferencesHotkeys(); }
    void postCloseOnboarding() { Q_EMIT closeOnboarding(); }

Q_SIGNALS:
    void openPreferencesForApp(const QString &bundleId);
    void openPreferencesTranscription();
    void openPreferencesHotkeys();
    void closeOnboarding();

private:
    DictationNotifier() = default;
};

} // namespace quill
