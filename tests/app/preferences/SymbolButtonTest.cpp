// A disabled symbol button looks disabled: its symbol stands out from the window far less than the
// enabled one's, in a light and in a dark appearance (whose disabled text is often nearly as
// bright as a secondary symbol).
#include "app/preferences/PreferencesWidgets.h"

#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QImage>
#include <QPalette>
#include <QWidget>

#include <cmath>

namespace quill {
namespace {

QPalette lightAppearance()
{
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(239, 239, 239));
    palette.setColor(QPalette::WindowText, QColor(20, 20, 20));
    palette.setColor(QPalette::ButtonText, QColor(20, 20, 20));
    palette.setColor(QPalette::PlaceholderText, QColor(0, 0, 0, 128));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(120, 120, 120));
    return palette;
}

// As the desktops' dark themes have it: a secondary grey, and a disabled one a little darker.
QPalette darkAppearance()
{
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(40, 40, 42));
    palette.setColor(QPalette::WindowText, QColor(235, 235, 235));
    palette.setColor(QPalette::ButtonText, QColor(235, 235, 235));
    palette.setColor(QPalette::PlaceholderText, QColor(140, 140, 145));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(120, 120, 120));
    palette.setColor(QPalette::Disabled, QPalette::WindowText, QColor(120, 120, 120));
    return palette;
}

// How far the symbol's most visible pixel is from the window behind it, in lightness.
int standOut(QWidget &window, const QColor &background)
{
    const QImage image = window.grab().toImage();
    int most = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            most = std::max(most, std::abs(image.pixelColor(x, y).lightness() - background.lightness()));
    }
    return most;
}

TEST(SymbolButtonTest, ADisabledSymbolIsClearlyDimmer)
{
    for (const auto &[name, palette] : {std::pair {"light", lightAppearance()}, std::pair {"dark", darkAppearance()}}) {
        SCOPED_TRACE(name);
        QWidget window;
        window.setPalette(palette);
        window.setAutoFillBackground(true);
        auto *layout = new QHBoxLayout(&window);
        layout->setContentsMargins(4, 4, 4, 4);
        // As History's Retry is made.
        auto *button = new SymbolButton(QStringLiteral("arrow.clockwise"), QString(), &window);
        button->setSymbolSize(12);
        button->setPadding(QMargins(2, 2, 2, 2));
        button->setForeground(&secondaryColor);
        layout->addWidget(button);
        window.adjustSize();
        const QColor background = palette.color(QPalette::Window);
        const int enabled = standOut(window, background);
        button->setEnabled(false);
        const int disabled = standOut(window, background);
        EXPECT_GT(enabled, 60) << "the enabled symbol is seen";
        EXPECT_GT(disabled, 10) << "the disabled one is still there";
        EXPECT_LE(disabled * 2, enabled) << "enabled " << enabled << ", disabled " << disabled;
    }
}

} // namespace
} // namespace quill
