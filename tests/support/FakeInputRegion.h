// Records the window shapes set, and says whether a compositor runs as the test wants.
#pragma once

#include "platform/InputRegion.h"

#include <QList>
#include <QRegion>

namespace quill::test {

class FakeInputRegion final : public InputRegion
{
public:
    bool compositing = true;
    QList<QRegion> inputRegions;
    QList<QRegion> boundingRegions;

    void setInputRegion(QWindow *, const QRegion &region) override { inputRegions.append(region); }
    void setBoundingRegion(QWindow *, const QRegion &region) override { boundingRegions.append(region); }
    bool isCompositing() override { return compositing; }
};

} // namespace quill::test
