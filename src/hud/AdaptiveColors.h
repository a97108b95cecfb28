// The HUD's colours: the three accents that follow light and dark, and the status colours.
// Resolved from the palette at paint time, so an open HUD follows a change of appearance.
#pragma once

#include <QColor>
#include <QPalette>

namespace quill {

// Dark when the palette's window colour is below mid-grey (Qt 6.4 names no colour scheme).
bool isDarkAppearance(const QPalette &palette);

// The system colour in a dark appearance, else the colour of the three components.
QColor adaptiveColor(bool dark, const QColor &systemColor, double red, double green, double blue);
QColor adaptivePurple(const QPalette &palette);
QColor adaptiveGreen(const QPalette &palette);
QColor adaptiveCyan(const QPalette &palette);

namespace HudColors {
QColor red();
QColor blue();
QColor gray();
QColor primary(const QPalette &palette);
QColor secondary(const QPalette &palette);
QColor accent(const QPalette &palette);
QColor controlBackground(const QPalette &palette);
// A divider's line: the text colour at 0.1, dark on a light card and light on a dark one.
QColor separator(const QPalette &palette);
// A colour at an opacity, on top of its own alpha.
QColor withOpacity(QColor color, double opacity);
} // namespace HudColors

} // namespace quill
