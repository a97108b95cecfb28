// The floating panel of the dictation HUD: one for the application's life, shown near the top
// centre of the target's screen for each dictation. It never takes the keyboard focus, grows and
// shrinks downward keeping its top edge and centre, and swallows Escape while shown. Its width is
// always its card's and the margins: a card never slides under the pointer of a user aiming at it.
#pragma once

#include "dictation/DictationHUDViewModel.h"
#include "hud/DictationHUDView.h"
#include "platform/RunningApplication.h"

#include <QObject>
#include <QPointer>
#include <QRect>

#include <functional>
#include <memory>
#include <optional>

class QScreen;
class QVariantAnimation;
class QPropertyAnimation;

namespace quill {

class InputRegion;
class KeyboardHook;
class ToastManager;

struct DictationHUDWindowServices
{
    DictationHUDViewModelDependencies viewModel = {};
    DictationHUDActions actions;
    // Escape while shown; none: the HUD works without it.
    KeyboardHook *keyboardHook = nullptr;
    // Lets clicks on the shadow margin through; none: the whole panel takes them.
    InputRegion *inputRegion = nullptr;
    // Its toasts keep clear of the card; none: they show where they always do.
    ToastManager *toasts = nullptr;
    // The screen of the target's window; none or null: the primary screen.
    std::function<QScreen *(const std::optional<RunningApplication> &)> screenOf;
};

class DictationHUDWindow : public QObject
{
    Q_OBJECT

public:
    // The widths follow the card's (DictationHUDView::cardWidth and previewCardWidth).
    static constexpr QSize collapsedSize {352, 76};
    static constexpr QSize expandedSize {352, 108};
    static constexpr QSize previewSize {432, 212};
    static constexpr int showMs = 120;
    static constexpr int hideMs = 160;
    static constexpr int resizeMs = 200;
    static constexpr int previewMs = 250;
    // Below the card: room for its shadow.
    static constexpr int bottomMargin = 8;

    explicit DictationHUDWindow(DictationHUDWindowServices services, QObject *parent = nullptr);
    ~DictationHUDWindow() override;

    // Present from construction on, its onDismiss hiding the panel.
    DictationHUDViewModel &viewModel() const { return *m_viewModel; }
    QWidget *panel() const { return m_panel.get(); }
    // Absent after a hide until the next show.
    DictationHUDView *currentView() const { return m_view; }
    bool isEscapeGrabbed() const { return m_escapeGrabbed; }
    // Where the running frame animation ends (the panel's frame when none runs).
    QRect targetFrame() const { return m_targetFrame; }
    bool isResizing() const;

    void showFor(const std::optional<RunningApplication> &target);
    void hide();
    void expand();
    void collapse();
    void transitionToPreview();

private:
    void setupView();
    void finishHide();
    void animateTo(QSize size, int durationMs);
    // The size grown to what the card needs: no control is ever clipped.
    QSize fitted(QSize size) const;
    void ensureFits();
    // The frame as wide as the card and its margins now are, about the same centre.
    QRect widthFitted(const QRect &frame) const;
    void fitWidth();
    // The card on screen (global), invalid while the panel is hidden or fading out.
    QRect shownCard() const;
    void placeToasts();
    void applyGeometry(const QRect &frame);
    void updateShape();
    void handleEscapeKey();
    void startEscapeGrab();
    void stopEscapeGrab();

    DictationHUDWindowServices m_services;
    std::unique_ptr<QWidget> m_panel;
    DictationHUDViewModel *m_viewModel;
    QPointer<DictationHUDView> m_view;
    QVariantAnimation *m_frameAnimation;
    QPropertyAnimation *m_fade;
    QRect m_targetFrame;
    bool m_escapeGrabbed = false;
    bool m_hiding = false;
};

} // namespace quill
