/*
 * Maps the build's feed-host settings to each update channel's feed URL and to the channel's
 * display name. feedURL rejects any host value that would change the URL beyond a bare host name.
 */
#include "app/updates/UpdateChannel.h"

namespace quill {

UpdateSettings UpdateSettings::fromBuild()
{
    return {QStringLiteral(QUILL_UPDATE_STABLE_HOST), QStringLiteral(QUILL_UPDATE_BETA_HOST),
            QStringLiteral(QUILL_UPDATE_PUBLIC_KEY)};
}

QString displayName(UpdateChannel channel)
{
    switch (channel) {
    case UpdateChannel::stable:
        return QStringLiteral("Stable");
    case UpdateChannel::beta:
        return QStringLiteral("Beta");
    }
    // Reached only by a value outside the enum; it gives an empty name.
    return {};
}

QUrl feedURL(UpdateChannel channel, const UpdateSettings &settings)
{
    const bool beta = channel == UpdateChannel::beta;
    const QString host = beta ? settings.betaHost : settings.stableHost;
    const QString path = beta ? QStringLiteral("/parlex/beta/appcast.xml") : QStringLiteral("/parlex/appcast.xml");
    if (host.isEmpty())
        return {};
    // A host setting that carries a path, a query or credentials is no host.
    const QUrl url(QStringLiteral("https://") + host + path, QUrl::StrictMode);
    // Example: a host of "h/x" parses with path "/x/parlex/appcast.xml", which differs from the
    // expected path, so no URL is returned.
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty() || url.path() != path || url.hasQuery()
        || url.hasFragment())
        return {};
    return url;
}

} // namespace quill
