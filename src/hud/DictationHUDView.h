// The HUD's card: the status row (dot, status text, level meter, the state's buttons, the
// chevron), the preview below it while previewing and the expanded row's slot. It keeps no
// state: everything follows the view model, and every button calls it.
#pragma once

#include "dictation/DictationState.h"
#include "hud/ExpandedControlsView.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class QLabel;
class QHBoxLayout;

namespace quill {

class DictationHUDViewModel;
class HudButton;
class Pasteboard;
class PointerWatch;
class PreviewTextView;
class StatusDot;
class WaveformIndicator;

struct DictationHUDActions
{
    // The copy remedy and the preview's Copy write here; nothing is written without one.
    Pasteboard *pasteboard = nullptr;
    // The microphone remedy: the desktop's sound settings (gnome-control-center sound, else
    // pavucontrol). Tests record it.
    std::function<void()> openSoundSettings;
    // Closes the expanded row's lists on a press elsewhere; none: only their controls close them.
    PointerWatch *pointerWatch = nullptr;
    // Whether the dictation shortcut closes a shown error and starts afresh (where Escape may not
    // reach us: the portal's shortcuts, the commands); none: it starts nothing until the error closes.
    std::function<bool()> shortcutClosesErrors;
    // Whether the global shortcuts work at all (X11 without XTest and XInput: none does); none:
    // they do.
    std::function<bool()> shortcutsWork;

    static void openDesktopSoundSettings();
};

class DictationHUDView : public QWidget
{
    Q_OBJECT

public:
    static constexpr int margin = 16;
    static constexpr int cardWidth = 320;
    static constexpr int previewCardWidth = 400;
    static constexpr int statusRowHeight = 52;

    DictationHUDView(DictationHUDViewModel &viewModel, DictationHUDActions actions, QWidget *parent = nullptr);

    // What the card shows now, for tests and diagnostics.
    QString statusText() const;
    QColor dotColor() const;
    bool isDotPulsing() const;
    // Object names of the visible buttons of the status row, left to right.
    QStringList visibleControls() const;
    QWidget *card() const { return m_card; }
    PreviewTextView *preview() const { return m_preview; }
    // Present while the HUD is expanded.
    ExpandedControlsView *expandedControls() const { return m_expandedControls; }
    void closePopovers();
    WaveformIndicator *waveform() const { return m_waveform; }
    // The card's own height for its content at the card's width.
    int cardHeight() const;
    // The most the panel gives the card; the preview's text takes what is left.
    void setAvailableCardHeight(int height);
    // Whether the panel draws the shadow (a compositor shows the transparent margin).
    void setShadowVisible(bool visible);
    // Whether Escape reaches the HUD now (another program may hold it); the error's hint says so.
    void setEscapeCloses(bool closes);

    // The fall-back notice under the status row, empty when none is shown.
    QString noticeText() const;

    // The remedies of the error row.
    void retry();
    // The text the user would have got, as a copy of the user's own.
    void copyLastText();
    void openSettingsForModel();
    void openSettingsForMicrophone();
    void close();

Q_SIGNALS:
    // The card's height changed (a preview grew, the expanded row came or went).
    void cardHeightChanged();
    // Between the card's two widths (a preview is wider). The card stays centred in the view, so
    // nothing on it moves while the panel follows.
    void cardWidthChanged();
    // An open list of the expanded row came, went, moved or changed its size.
    void popoverGeometryChanged();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void refresh();
    void refreshLevel();
    void refreshNoticeColor();
    // What closes an error and what the shortcut does then.
    QString errorHint() const;
    bool hasTextToCopy() const;
    // Under "Couldn't insert": why, in the text output's words or ours, and where the words are.
    QString insertionFailureNotice(const DictationError &error) const;
    // The failed dictation's recording waits in History for a Retry.
    bool keepsRecording() const;
    HudButton *makeSymbolButton(const QString &name, const QString &symbol, QFont::Weight weight);
    void placeCard();
    void layoutCard();

    DictationHUDViewModel &m_viewModel;
    DictationHUDActions m_actions;
    QWidget *m_card;
    StatusDot *m_dot;
    QLabel *m_status;
    WaveformIndicator *m_waveform;
    QWidget *m_spacer;
    HudButton *m_cancel;
    HudButton *m_done;
    HudButton *m_processingCancel;
    HudButton *m_insertedMark;
    HudButton *m_copy;
    HudButton *m_remedy;
    HudButton *m_close;
    QLabel *m_notice;
    QString m_noticeText;
    // What closes an error and what the shortcut does then: it starts nothing while one shows.
    QLabel *m_errorHint;
    HudButton *m_chevron;
    QWidget *m_previewDivider;
    PreviewTextView *m_preview;
    QWidget *m_expandedDivider;
    QWidget *m_expandedSlot;
    QPointer<ExpandedControlsView> m_expandedControls;
    int m_availableCardHeight = 0;
    bool m_shadowVisible = true;
    bool m_escapeCloses = true;
};

} // namespace quill
