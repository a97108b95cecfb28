/*
 * Builds a one-segment Bézier easing curve ending at (1, 1) from two control points.
 */
#include "hud/HudAnimation.h"

#include <QPointF>

namespace quill {

QEasingCurve cubicBezier(double x1, double y1, double x2, double y2)
{
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(x1, y1), QPointF(x2, y2), QPointF(1, 1));
    return curve;
}

} // namespace quill
