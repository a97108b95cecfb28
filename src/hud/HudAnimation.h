// The timing curves of the HUD's animations: cubic Béziers through (0, 0) and (1, 1).
#pragma once

#include <QEasingCurve>

namespace quill {

QEasingCurve cubicBezier(double x1, double y1, double x2, double y2);
inline QEasingCurve easeIn() { return cubicBezier(0.42, 0, 1, 1); }
inline QEasingCurve easeOut() { return cubicBezier(0, 0, 0.58, 1); }
inline QEasingCurve easeInEaseOut() { return cubicBezier(0.42, 0, 0.58, 1); }

} // namespace quill
