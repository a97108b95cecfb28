// Records which sounds were prepared and played, in order.
#pragma once

#include "platform/SoundPlayer.h"

#include <QHash>
#include <QStringList>

namespace quill::test {

class FakeSoundPlayer final : public SoundPlayer
{
public:
    // How prepare() answers per sound; ready when not listed.
    QHash<QString, Preparation> preparations;
    QString failure = QStringLiteral("unreadable");

    // "prepare:<name>", "play:<name>", "system:<name>".
    QStringList events;

    Preparation prepare(const QString &name, QString *error) override
    {
        events.append(QStringLiteral("prepare:") + name);
        const Preparation result = preparations.value(name, Preparation::ready);
        if (result == Preparation::failed && error)
            *error = failure;
        return result;
    }

    void play(const QString &name) override { events.append(QStringLiteral("play:") + name); }
    void playSystemSound(const QString &name) override { events.append(QStringLiteral("system:") + name); }

    QStringList plays() const
    {
        QStringList result;
        for (const QString &event : events) {
            if (!event.startsWith(QStringLiteral("prepare:")))
                result.append(event);
        }
        return result;
    }
};

} // namespace quill::test
