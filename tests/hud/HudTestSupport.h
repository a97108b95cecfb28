// The HUD tests' rig: the real view model over a recording controller, with fakes of the
// pasteboard and the desktop's settings.
#pragma once

#include "dictation/DictationTestSupport.h"
#include "hud/DictationHUDView.h"

#include "support/FakeDesktop.h"

#include <QApplication>
#include <QPalette>

namespace quill::test {

struct HudRig : ViewModelRig
{
    // The view model's loads wait for the next turn of the event loop; that turn comes before the
    // test ends, so that none of them outlives it.
    ~HudRig() { settle(); }

    FakePasteboard pasteboard;
    int soundSettingsOpened = 0;

    DictationHUDActions actions()
    {
        DictationHUDActions result;
        result.pasteboard = &pasteboard;
        result.openSoundSettings = [this] { ++soundSettingsOpened; };
        return result;
    }
};

inline QPalette lightPalette()
{
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(236, 236, 236));
    palette.setColor(QPalette::WindowText, QColor(20, 20, 20));
    palette.setColor(QPalette::Base, QColor(255, 255, 255));
    palette.setColor(QPalette::Text, QColor(20, 20, 20));
    palette.setColor(QPalette::Highlight, QColor(48, 140, 198));
    palette.setColor(QPalette::HighlightedText, QColor(255, 255, 255));
    return palette;
}

inline QPalette darkPalette()
{
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(40, 40, 42));
    palette.setColor(QPalette::WindowText, QColor(235, 235, 235));
    palette.setColor(QPalette::Base, QColor(30, 30, 32));
    palette.setColor(QPalette::Text, QColor(235, 235, 235));
    palette.setColor(QPalette::Highlight, QColor(62, 150, 220));
    palette.setColor(QPalette::HighlightedText, QColor(255, 255, 255));
    return palette;
}

} // namespace quill::test
