// Records the addresses a component asked the desktop to open.
#pragma once

#include "dictation/UrlOpener.h"

#include <QList>

namespace quill::test {

class FakeUrlOpener final : public UrlOpener
{
public:
    QList<QUrl> opened;
    void open(const QUrl &url) override { opened.append(url); }
};

} // namespace quill::test
