// The fixed table of what each rewrite mode does to dictated text.
#pragma once

#include "settings/SettingsEnums.h"

#include <QMap>
#include <QWidget>

namespace quill {

class DictationModeComparisonView : public QWidget
{
    Q_OBJECT

public:
    struct CellContent
    {
        enum class Kind { partial, yes, no };
        Kind kind = Kind::no;
        QString text; // partial only

        bool operator==(const CellContent &) const = default;
    };

    struct Feature
    {
        QString name;
        QMap<DictationRewriteMode, CellContent> availability;

        // A mode the row has no entry for is drawn as no.
        CellContent cell(DictationRewriteMode mode) const;
    };

    static QList<DictationRewriteMode> modes();
    static QList<Feature> features();
    // The column header: shorter than the mode's name for transcription only.
    static QString header(DictationRewriteMode mode);

    explicit DictationModeComparisonView(QWidget *parent = nullptr);
};

} // namespace quill
