// Whether an application is this one: every context query into another application skips it.
#pragma once

#include "platform/RunningApplication.h"

#include <QCoreApplication>
#include <QString>

namespace quill {

inline const QString ownApplicationIdentifier = QStringLiteral("com.quillbend.parlex");

inline bool isOwnApplication(const RunningApplication &app)
{
    return app.identifier == ownApplicationIdentifier
        || (app.processId && *app.processId == QCoreApplication::applicationPid());
}

} // namespace quill
