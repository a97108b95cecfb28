#include "app/preferences/dictation/DictationPreferencesServices.h"

#include "dictation/UrlOpener.h"
#include "service/QuillbendAPIClient.h"
#include "service/ServiceEndpoints.h"

#include <QUrl>

namespace quill {

std::shared_ptr<QuillbendAPIClientProtocol> DictationPreferencesServices::defaultClient()
{
    return std::make_shared<QuillbendAPIClient>(AuthenticationManager::shared());
}

void openFrontendPage(UrlOpener &opener, const QString &path)
{
    const QUrl url(frontendBaseAddress() + path, QUrl::StrictMode);
    // The base comes from the environment: nothing but a web page is opened from it.
    if (!url.isValid() || url.host().isEmpty()
        || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
        return;
    opener.open(url);
}

} // namespace quill
