/*
 * Builds a fixed grid that shows which text changes each dictation rewrite mode makes. modes()
 * gives the columns and features() gives the rows, each row mapping every mode to a yes, no or
 * partial cell. The constructor lays out a header row, a divider and then one row per feature,
 * asking Feature::cell for each column. The cell lists in features() are positional, so each must
 * have one entry per mode, in the order modes() returns.
 */
#include "app/preferences/dictation/DictationModeComparisonView.h"

#include "app/preferences/PreferencesWidgets.h"

#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QLabel>

namespace quill {

using Mode = DictationRewriteMode;
using Kind = DictationModeComparisonView::CellContent::Kind;

DictationModeComparisonView::CellContent DictationModeComparisonView::Feature::cell(DictationRewriteMode mode) const
{
    // value() with a default does not insert into the map, so looking up a missing mode leaves the
    // feature unchanged.
    return availability.value(mode, CellContent {Kind::no, {}});
}

// features() and the constructor both read the columns from here, so the positional cell lists and
// the drawn columns share one order.
QList<DictationRewriteMode> DictationModeComparisonView::modes() { return allCases<DictationRewriteMode>(); }

QList<DictationModeComparisonView::Feature> DictationModeComparisonView::features()
{
    const CellContent yes {Kind::yes, {}};
    const CellContent no {Kind::no, {}};
    // Pairs the i-th cell with the i-th mode: {no, yes, yes, yes} gives the first column no and
    // the next three yes. A list shorter than modes() would make cells.at(i) go past its end.
    const auto row = [](const char *name, QList<CellContent> cells) {
        Feature feature {QString::fromUtf8(name), {}};
        const QList<Mode> all = modes();
        for (qsizetype i = 0; i < all.size(); ++i)
            feature.availability.insert(all.at(i), cells.at(i));
        return feature;
    };
    return {
        row("Punctuation & casing", {no, yes, yes, yes}),
        row("Grammar fixes", {no, CellContent {Kind::partial, QStringLiteral("Light")}, yes, yes}),
        row("Remove filler words", {no, no, yes, yes}),
        row("Self-correction", {no, no, yes, yes}),
        row("Improve clarity", {no, no, yes, yes}),
        row("Rewrite in your voice", {no, no, no, yes}),
    };
}

QString DictationModeComparisonView::header(DictationRewriteMode mode)
{
    return mode == Mode::transcriptionOnly ? QStringLiteral("Transcribe") : displayName(mode);
}

DictationModeComparisonView::DictationModeComparisonView(QWidget *parent)
    : QWidget(parent)
{
    // Column 0 holds the feature names and mode columns start at 1. Row 0 holds the headers, row 1
    // the divider, and features start at row 2.
    auto *grid = new QGridLayout(this);
    grid->setContentsMargins(0, 4, 0, 0);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(4);
    const QList<Mode> columns = modes();
    for (qsizetype i = 0; i < columns.size(); ++i) {
        auto *label = new QLabel(header(columns.at(i)), this);
        applyTextStyle(label, TextStyle::caption);
        // Bold is set on whatever font the caption style left on the label.
        QFont bold = label->font();
        bold.setBold(true);
        label->setFont(bold);
        grid->addWidget(label, 0, int(i) + 1, Qt::AlignHCenter);
    }
    auto *divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    // Spans the name column plus every mode column, for example 5 columns with four modes.
    grid->addWidget(divider, 1, 0, 1, int(columns.size()) + 1);
    const QList<Feature> rows = features();
    for (qsizetype r = 0; r < rows.size(); ++r) {
        const int gridRow = int(r) + 2;
        grid->addWidget(secondaryLabel(rows.at(r).name, TextStyle::caption2, this), gridRow, 0, Qt::AlignLeft);
        for (qsizetype c = 0; c < columns.size(); ++c) {
            const CellContent cell = rows.at(r).cell(columns.at(c));
            QWidget *shown = nullptr;
            switch (cell.kind) {
            case Kind::yes:
                shown = new SymbolView(QStringLiteral("checkmark.circle.fill"), 12,
                                       [](const QPalette &) { return QColor(52, 168, 83); }, this);
                break;
            case Kind::no: {
                // The opacity effect is created with the symbol as its parent, so it is deleted
                // with it.
                shown = new SymbolView(QStringLiteral("minus.circle"), 12, secondaryColor, this);
                auto *half = new QGraphicsOpacityEffect(shown);
                half->setOpacity(0.5);
                shown->setGraphicsEffect(half);
                break;
            }
            case Kind::partial: {
                auto *label = new QLabel(cell.text, this);
                // Plain text keeps the cell text from ever being read as rich text.
                label->setTextFormat(Qt::PlainText);
                applyTextStyle(label, TextStyle::caption2);
                QPalette orange = label->palette();
                // Whichever role the surroundings make the label draw with.
                for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text})
                    orange.setColor(role, QColor(230, 126, 34));
                label->setPalette(orange);
                shown = label;
                break;
            }
            }
            // Names each cell by feature row and mode column: the third feature under the second
            // mode is "cell-2-1".
            shown->setObjectName(QStringLiteral("cell-%1-%2").arg(r).arg(c));
            grid->addWidget(shown, gridRow, int(c) + 1, Qt::AlignCenter);
        }
    }
    // Extra width goes to the name column, keeping the mode columns at their natural width.
    grid->setColumnStretch(0, 1);
}

} // namespace quill
