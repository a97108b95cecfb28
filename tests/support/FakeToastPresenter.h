// Records the toasts a component asked for; a test taps one by calling its action.
#pragma once

#include "dictation/ToastPresenter.h"

#include <QList>

namespace quill::test {

class FakeToastPresenter final : public ToastPresenter
{
public:
    struct Toast
    {
        QString message;
        std::function<void()> onTap;
        double duration = 0;
    };
    QList<Toast> shown;

    void show(const QString &message, std::function<void()> onTap, double duration) override
    {
        shown.append({message, std::move(onTap), duration});
    }
};

} // namespace quill::test
