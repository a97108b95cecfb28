// The two update channels and the settings of the build that say where their feeds are and which
// key signs what they offer.
#pragma once

#include "platform/EnumTraits.h"

#include <QString>
#include <QStringList>
#include <QUrl>

namespace quill {

enum class UpdateChannel { stable, beta };

template<> struct EnumTraits<UpdateChannel>
{
    static constexpr bool listsAllCases = true;
    static constexpr std::array<std::pair<UpdateChannel, std::string_view>, 2> values {{
        {UpdateChannel::stable, "stable"},
        {UpdateChannel::beta, "beta"},
    }};
};

// Build settings; each empty unless the build sets it, and a build without hosts never checks.
struct UpdateSettings
{
    QString stableHost;
    QString betaHost;
    QString publicKey; // Ed25519, base64

    // QUILL_UPDATE_STABLE_HOST, QUILL_UPDATE_BETA_HOST and QUILL_UPDATE_PUBLIC_KEY of CMake.
    static UpdateSettings fromBuild();
};

// "Stable", "Beta".
QString displayName(UpdateChannel channel);
// https, the channel's host and its path; empty when the build has no usable host for it.
QUrl feedURL(UpdateChannel channel, const UpdateSettings &settings);

} // namespace quill
