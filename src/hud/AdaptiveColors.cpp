/*
 * Resolves the HUD's colours from a palette each time one is asked for. Each accent takes a fixed
 * bright colour in a dark appearance and a darker colour built from fractional components
 * otherwise. Text-derived colours scale the window text's alpha through withOpacity.
 */
#include "hud/AdaptiveColors.h"

namespace quill {

// lightness() runs from 0 to 255, so a window colour of lightness 127 counts as dark and 128 as
// light.
bool isDarkAppearance(const QPalette &palette) { return palette.color(QPalette::Window).lightness() < 128; }

QColor adaptiveColor(bool dark, const QColor &systemColor, double red, double green, double blue)
{
    // The components are fractions from 0 to 1: purple's 0.5, 0.0, 0.7 gives roughly (128, 0,
    // 179), fully opaque.
    return dark ? systemColor : QColor::fromRgbF(float(red), float(green), float(blue), 1.0f);
}

// The dark appearance's accents, bright enough on a dark card.
QColor adaptivePurple(const QPalette &palette)
{
    return adaptiveColor(isDarkAppearance(palette), QColor(186, 104, 240), 0.5, 0.0, 0.7);
}

QColor adaptiveGreen(const QPalette &palette)
{
    return adaptiveColor(isDarkAppearance(palette), QColor(64, 204, 96), 0.0, 0.4, 0.0);
}

QColor adaptiveCyan(const QPalette &palette)
{
    return adaptiveColor(isDarkAppearance(palette), QColor(92, 204, 240), 0.0, 0.35, 0.55);
}

namespace HudColors {

QColor red() { return QColor(230, 57, 46); }

QColor blue() { return QColor(10, 122, 240); }

QColor gray() { return QColor(142, 142, 147); }

QColor primary(const QPalette &palette) { return palette.color(QPalette::WindowText); }

QColor secondary(const QPalette &palette) { return withOpacity(palette.color(QPalette::WindowText), 0.55); }

QColor accent(const QPalette &palette) { return palette.color(QPalette::Highlight); }

QColor controlBackground(const QPalette &palette) { return palette.color(QPalette::Base); }

QColor separator(const QPalette &palette) { return withOpacity(palette.color(QPalette::WindowText), 0.1); }

QColor withOpacity(QColor color, double opacity)
{
    // Multiplies rather than replaces: a colour already at alpha 0.5 given 0.55 ends at 0.275.
    color.setAlphaF(float(color.alphaF() * opacity));
    return color;
}

} // namespace HudColors
} // namespace quill
