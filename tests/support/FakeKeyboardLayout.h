// A keyboard layout the test writes: scan codes and the key names they have.
#pragma once

#include "platform/KeyboardLayout.h"

#include <QHash>

namespace quill::test {

class FakeKeyboardLayout final : public KeyboardLayout
{
public:
    QHash<quint32, QString> names;

    std::optional<QString> keyName(quint32 nativeScanCode) const override
    {
        const auto it = names.constFind(nativeScanCode);
        return it == names.cend() ? std::nullopt : std::optional<QString>(*it);
    }
};

} // namespace quill::test
