// Tells of every pointer button press anywhere on the desktop, without grabbing the pointer:
// the press still reaches the window under it. Armed only while someone needs to know.
#pragma once

#include <QObject>
#include <QPoint>

namespace quill {

class PointerWatch : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    // False when the desktop can't report presses; nothing is then emitted.
    virtual bool arm() = 0;
    virtual void disarm() = 0;
    virtual bool isArmed() const = 0;

Q_SIGNALS:
    // `position` is the pointer's, in the desktop's device pixels, at the time the press is read.
    void buttonPressed(QPoint position);
};

} // namespace quill
