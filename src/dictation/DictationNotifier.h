// The application-wide notices that send the user from the HUD to the preferences window. The
// shell listens; anyone may post. Main thread only.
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

    static DictationNotifier &shared();

    void postOpenPreferencesForApp(const QString &bundleId) { Q_EMIT openPreferencesForApp(bundleId); }
    void postOpenPreferencesTranscription() { Q_EMIT openPreferencesTranscription(); }

Q_SIGNALS:
    void openPreferencesForApp(const QString &bundleId);
    void openPreferencesTranscription();

private:
    DictationNotifier() = default;
};

} // namespace quill
