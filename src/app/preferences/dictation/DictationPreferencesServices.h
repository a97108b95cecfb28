// What the Dictation tab of the preferences works with: the settings, the standard defaults, the
// consent to read screen text, the browser, the installed applications and the web service.
#pragma once

#include <QString>

#include <functional>
#include <memory>

namespace quill {

class AppConfigStore;
class InstalledApplications;
class KeyValueStore;
class Permissions;
class QuillbendAPIClientProtocol;
class UrlOpener;

struct DictationPreferencesServices
{
    AppConfigStore *config = nullptr;
    KeyValueStore *defaults = nullptr;
    Permissions *permissions = nullptr;
    UrlOpener *urlOpener = nullptr;
    InstalledApplications *applications = nullptr;
    // A fresh client for each load; throws APIError::noAPIKey when no service key is stored.
    std::function<std::shared_ptr<QuillbendAPIClientProtocol>()> makeClient;

    // A client of the signed-in user's key.
    static std::shared_ptr<QuillbendAPIClientProtocol> defaultClient();
};

// Opens a page of the web front end: the base address followed by the path, http or https only.
void openFrontendPage(UrlOpener &opener, const QString &path);

// The selection id of the global defaults in the Dictation tab's list.
inline const QString globalDefaultsSelectionId = QStringLiteral("__global_defaults__");

} // namespace quill
