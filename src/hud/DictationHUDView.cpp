/*
 * Builds the dictation HUD card and keeps it in step with its view model. The card has a status
 * row with a dot, a text, a waveform and the buttons each state calls for, then notice and hint
 * labels, a preview area and an expanded-controls row. Every view-model change signal except the
 * audio level runs refresh. Refresh works out texts and visibility from the current state, sizes
 * the card, and emits cardWidthChanged or cardHeightChanged only when a size really moved. Buttons
 * call back into the view model or the actions handed in. The card is a child widget whose rounded
 * shape and shadow this view paints itself over a translucent background.
 */
#include "hud/DictationHUDView.h"

#include "dictation/DictationHUDViewModel.h"
#include "dictation/DictationNotifier.h"
#include "hud/AdaptiveColors.h"
#include "hud/ExpandedControlsView.h"
#include "hud/HudButton.h"
#include "hud/PreviewTextView.h"
#include "hud/StatusDot.h"
#include "hud/WaveformIndicator.h"
#include "platform/Pasteboard.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProcess>
#include <QStandardPaths>
#include <QVBoxLayout>

namespace quill {

namespace {

using Kind = DictationState::Kind;
using ErrorKind = DictationError::Kind;
using ColorRole = std::function<QColor(const QPalette &)>;

// The expanded slot never shrinks below this height while it is shown.
constexpr int expandedSlotHeight = 31;

// Each non-error kind has its own label. Only the error kind falls through to the second switch,
// which labels the error itself.
QString statusTextFor(const DictationState &state)
{
    switch (state.kind) {
    case Kind::idle:
        return QStringLiteral("Ready");
    case Kind::waitingForMicrophone:
        return QStringLiteral("Waiting for microphone...");
    case Kind::listening:
        return QStringLiteral("Listening");
    case Kind::processing:
        return QStringLiteral("Processing...");
    case Kind::previewing:
        return QStringLiteral("Preview");
    case Kind::inserting:
        return QStringLiteral("Inserting...");
    case Kind::inserted:
        return QStringLiteral("Inserted");
    case Kind::transcribed:
        return QStringLiteral("Transcribed");
    case Kind::cancelled:
        return QStringLiteral("Cancelled");
    case Kind::error:
        break;
    }
    // An error state that carries no DictationError reads as "Transcription failed".
    switch (state.error ? state.error->kind : ErrorKind::transcriptionFailed) {
    case ErrorKind::rateLimitExceeded:
        return QStringLiteral("Limit reached");
    case ErrorKind::emptyTranscript:
        return QStringLiteral("No speech detected");
    case ErrorKind::transcriptionFailed:
        return QStringLiteral("Transcription failed");
    case ErrorKind::generationFailed:
        return QStringLiteral("Generation failed");
    case ErrorKind::insertionFailed:
        return QStringLiteral("Couldn't insert");
    case ErrorKind::permissionDenied:
        return QStringLiteral("Permission required");
    case ErrorKind::modelNotDownloaded:
        return QStringLiteral("Model not downloaded");
    case ErrorKind::modelDownloading:
        return QStringLiteral("Using temporary model");
    case ErrorKind::microphoneStopped:
        return QStringLiteral("Microphone stopped");
    case ErrorKind::noMicrophone:
        return QStringLiteral("No microphone");
    case ErrorKind::soundServerUnavailable:
        return QStringLiteral("Sound server unavailable");
    }
    return {};
}

// Used in place of the state's label while a preview still streams. With no action waiting it says
// text is arriving; otherwise it says which action runs once the stream completes.
QString streamingStatusText(const std::optional<DictationHUDViewModel::PreviewAction> &waiting)
{
    if (!waiting)
        return QStringLiteral("Receiving text...");
    return *waiting == DictationHUDViewModel::PreviewAction::insert ? QStringLiteral("Inserting once complete...")
                                                                    : QStringLiteral("Copying once complete...");
}

// Returns a palette-to-colour function rather than a colour, so the colour is resolved against
// whatever palette it is given; only green follows the appearance.
ColorRole dotColorFor(const DictationState &state)
{
    switch (state.kind) {
    case Kind::listening:
    case Kind::error:
        return [](const QPalette &) { return HudColors::red(); };
    case Kind::previewing:
        return [](const QPalette &) { return HudColors::blue(); };
    case Kind::inserted:
    case Kind::transcribed:
        return &adaptiveGreen;
    default:
        return [](const QPalette &) { return HudColors::gray(); };
    }
}

// The remedy's title, empty without one.
QString remedyTitle(ErrorKind kind)
{
    switch (kind) {
    case ErrorKind::rateLimitExceeded:
        return QStringLiteral("Upgrade");
    case ErrorKind::transcriptionFailed:
    case ErrorKind::generationFailed:
        return QStringLiteral("Retry");
    case ErrorKind::insertionFailed:
        return QStringLiteral("Copy");
    case ErrorKind::permissionDenied:
    case ErrorKind::modelNotDownloaded:
        return QStringLiteral("Settings");
    // What to do about the sound is said in the notice: nothing here would open a settings
    // program that helps on every desktop.
    case ErrorKind::emptyTranscript:
    case ErrorKind::modelDownloading:
    case ErrorKind::microphoneStopped:
    case ErrorKind::noMicrophone:
    case ErrorKind::soundServerUnavailable:
        break;
    }
    return {};
}

// Above a preview whose beginning a broken stream left in the field: the user must know that
// Insert won't type those words again.
QString keptTextNotice(const QString &kept, const std::optional<QString> &rest)
{
    // Quotes at most 40 UTF-16 units of the kept text, after simplified() has collapsed its runs
    // of whitespace.
    constexpr qsizetype quoted = 40;
    QString words = kept.simplified();
    if (words.size() > quoted) {
        // For example, a 50-unit text whose 40th unit is a high surrogate is cut at 39, so the
        // ellipsis follows the whole preceding character.
        qsizetype cut = quoted;
        // Never between the halves of a surrogate pair.
        if (words.at(cut - 1).isHighSurrogate())
            --cut;
        words = words.left(cut) + QStringLiteral("…");
    }
    const QString already = QStringLiteral("“") + words + QStringLiteral("” is already in the field");
    // With a rest, the preview holds more than the kept words, so Insert still has something to
    // add; without one, the sentence simply ends.
    return rest ? already + QStringLiteral(" — Insert adds the rest.") : already + QLatin1Char('.');
}

// Under "Transcription failed" when the recording waits in History: Retry there works later too,
// and with nothing heard there is no Copy to keep the words.
const QString recordingKeptNotice = QStringLiteral("Your recording is kept in History to retry later.");

// One paragraph a line, a gap between them: two notices never read as one wrapped sentence.
QString noticeMarkup(const QString &notice)
{
    // Empty lines are skipped, so an empty notice yields empty markup. Each line is HTML-escaped
    // because the notice label renders rich text.
    QString markup;
    for (const QString &line : notice.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // Only the first paragraph has no top margin, which gives the 4 px gap between notices.
        markup += markup.isEmpty() ? QStringLiteral("<p style=\"margin:0\">")
                                   : QStringLiteral("<p style=\"margin:0; margin-top:4px\">");
        markup += line.toHtmlEscaped() + QStringLiteral("</p>");
    }
    return markup;
}

// A one-pixel line in the separator colour, resolved at paint time.
class Divider final : public QWidget
{
public:
    // Always one pixel tall; its width comes from the inset container it is placed in.
    explicit Divider(QWidget *parent)
        : QWidget(parent)
    {
        setFixedHeight(1);
        setObjectName(QStringLiteral("divider"));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        // The colour is taken from the palette on every paint, so nothing stored goes stale when
        // the appearance changes.
        painter.fillRect(rect(), HudColors::separator(palette()));
    }
};

// A child inset in a container of its own.
QWidget *inset(QWidget *child, const QMargins &margins, QWidget *parent)
{
    // Refresh shows and hides this container through parentWidget(), not the child itself, so the
    // margins disappear together with the child.
    auto *container = new QWidget(parent);
    auto *layout = new QVBoxLayout(container);
    layout->setContentsMargins(margins);
    layout->setSpacing(0);
    layout->addWidget(child);
    return container;
}

} // namespace

// Tries the GNOME sound panel first, and pavucontrol only if the panel isn't found or fails to
// start. If neither program exists, nothing happens and nothing is reported.
void DictationHUDActions::openDesktopSoundSettings()
{
    // Fixed programs with a fixed argument: nothing from outside reaches the command.
    const QString controlCenter = QStandardPaths::findExecutable(QStringLiteral("gnome-control-center"));
    if (!controlCenter.isEmpty() && QProcess::startDetached(controlCenter, {QStringLiteral("sound")}))
        return;
    const QString mixer = QStandardPaths::findExecutable(QStringLiteral("pavucontrol"));
    if (!mixer.isEmpty())
        QProcess::startDetached(mixer, {});
}

// Builds the card's widgets in the top-to-bottom order of its layout. Every later show or hide
// happens in refresh, which the constructor runs once at the end.
DictationHUDView::DictationHUDView(DictationHUDViewModel &viewModel, DictationHUDActions actions, QWidget *parent)
    : QWidget(parent)
    , m_viewModel(viewModel)
    , m_actions(std::move(actions))
    , m_card(new QWidget(this))
{
    // Only the card and its shadow are painted; the rest of the view stays see-through.
    setAttribute(Qt::WA_TranslucentBackground);
    // The view itself never takes keyboard focus.
    setFocusPolicy(Qt::NoFocus);
    m_card->setObjectName(QStringLiteral("card"));
    auto *cardLayout = new QVBoxLayout(m_card);
    cardLayout->setContentsMargins(0, 0, 0, 0);
    cardLayout->setSpacing(0);

    auto *row = new QWidget(m_card);
    row->setObjectName(QStringLiteral("statusRow"));
    row->setFixedHeight(statusRowHeight);
    auto *rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(16, 12, 16, 12);
    rowLayout->setSpacing(10);

    m_dot = new StatusDot(row);
    m_dot->setObjectName(QStringLiteral("statusDot"));
    rowLayout->addWidget(m_dot, 0, Qt::AlignVCenter);

    m_status = new QLabel(row);
    m_status->setObjectName(QStringLiteral("statusText"));
    m_status->setTextFormat(Qt::PlainText);
    QFont statusFont = font();
    statusFont.setPixelSize(13);
    statusFont.setWeight(QFont::Medium);
    m_status->setFont(statusFont);
    m_status->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    rowLayout->addWidget(m_status, 0, Qt::AlignVCenter);

    // The waveform and the spacer share stretch 1, and refresh shows exactly one of them, so the
    // buttons stay pushed to the right in every state.
    m_waveform = new WaveformIndicator(15, row);
    m_waveform->setObjectName(QStringLiteral("waveform"));
    m_waveform->setFixedHeight(28);
    m_waveform->setColorRole(&HudColors::accent);
    rowLayout->addWidget(m_waveform, 1);
    m_spacer = new QWidget(row);
    m_spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    rowLayout->addWidget(m_spacer, 1);

    // makeSymbolButton parents each button to this view; adding it to rowLayout then reparents it
    // into the row.
    m_cancel = makeSymbolButton(QStringLiteral("cancel"), QStringLiteral("xmark"), QFont::Medium);
    m_cancel->setToolTip(QStringLiteral("Cancel (Esc)"));
    m_cancel->setAccessibleName(QStringLiteral("Cancel"));
    m_done = makeSymbolButton(QStringLiteral("done"), QStringLiteral("checkmark"), QFont::DemiBold);
    m_done->setForeground(&HudColors::accent);
    m_done->setToolTip(QStringLiteral("Done - Process recording"));
    m_done->setAccessibleName(QStringLiteral("Done"));
    m_processingCancel = makeSymbolButton(QStringLiteral("processingCancel"), QStringLiteral("xmark"), QFont::Medium);
    m_processingCancel->setToolTip(QStringLiteral("Cancel"));
    m_processingCancel->setAccessibleName(QStringLiteral("Cancel"));
    m_insertedMark = makeSymbolButton(QStringLiteral("insertedMark"), QStringLiteral("checkmark"), QFont::Medium);
    m_insertedMark->setForeground(&adaptiveGreen);
    // The inserted mark is only an indicator: clicks pass through it.
    m_insertedMark->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_insertedMark->setAccessibleName(QStringLiteral("Inserted"));
    // Copy and the remedy are text buttons. The remedy's title is set per error in refresh.
    m_copy = new HudButton(row);
    m_copy->setObjectName(QStringLiteral("copy"));
    m_copy->setText(QStringLiteral("Copy"));
    m_copy->setForeground(&HudColors::accent);
    m_copy->setToolTip(QStringLiteral("Copy the transcript"));
    m_remedy = new HudButton(row);
    m_remedy->setObjectName(QStringLiteral("remedy"));
    m_remedy->setForeground(&HudColors::accent);
    m_close = makeSymbolButton(QStringLiteral("close"), QStringLiteral("xmark"), QFont::Medium);
    m_close->setAccessibleName(QStringLiteral("Close"));
    m_chevron = makeSymbolButton(QStringLiteral("chevron"), QStringLiteral("chevron.down"), QFont::Medium);

    // Listening: cancel and done 10 apart; an error: the remedy and close 8 apart.
    rowLayout->addWidget(m_cancel);
    rowLayout->addWidget(m_done);
    rowLayout->addWidget(m_processingCancel);
    rowLayout->addWidget(m_insertedMark);
    // Copy, the remedy and close share one container, so refresh shows or hides the whole group
    // through m_remedy->parentWidget().
    auto *errorControls = new QWidget(row);
    auto *errorLayout = new QHBoxLayout(errorControls);
    errorLayout->setContentsMargins(0, 0, 0, 0);
    errorLayout->setSpacing(8);
    m_copy->setParent(errorControls);
    m_remedy->setParent(errorControls);
    m_close->setParent(errorControls);
    errorLayout->addWidget(m_copy);
    errorLayout->addWidget(m_remedy);
    errorLayout->addWidget(m_close);
    errorControls->setObjectName(QStringLiteral("errorControls"));
    rowLayout->addWidget(errorControls);
    rowLayout->addWidget(m_chevron);
    cardLayout->addWidget(row);

    // Which service hears the dictation when the chosen one can't: the user's words must not go
    // somewhere unannounced.
    m_notice = new QLabel(m_card);
    m_notice->setObjectName(QStringLiteral("fallbackNotice"));
    // Rich text, because noticeMarkup wraps each line in its own paragraph after escaping it.
    m_notice->setTextFormat(Qt::RichText);
    m_notice->setWordWrap(true);
    QFont noticeFont = font();
    noticeFont.setPixelSize(11);
    m_notice->setFont(noticeFont);
    cardLayout->addWidget(inset(m_notice, QMargins(34, 0, 16, 10), m_card));
    // The hint is plain text but uses the notice's 11 px font.
    m_errorHint = new QLabel(m_card);
    m_errorHint->setObjectName(QStringLiteral("errorHint"));
    m_errorHint->setTextFormat(Qt::PlainText);
    m_errorHint->setWordWrap(true);
    m_errorHint->setFont(noticeFont);
    cardLayout->addWidget(inset(m_errorHint, QMargins(34, 0, 16, 10), m_card));

    m_previewDivider = new Divider(m_card);
    cardLayout->addWidget(inset(m_previewDivider, QMargins(12, 0, 12, 0), m_card));
    m_preview = new PreviewTextView(m_viewModel, m_actions.pasteboard, m_card);
    m_preview->setObjectName(QStringLiteral("preview"));
    cardLayout->addWidget(inset(m_preview, QMargins(16, 8, 16, 8), m_card));

    m_expandedDivider = new Divider(m_card);
    cardLayout->addWidget(inset(m_expandedDivider, QMargins(12, 0, 12, 0), m_card));
    // The expanded controls' row, made afresh each time it appears.
    m_expandedSlot = new QWidget(m_card);
    m_expandedSlot->setObjectName(QStringLiteral("expandedControls"));
    m_expandedSlot->setMinimumHeight(expandedSlotHeight);
    auto *slotLayout = new QVBoxLayout(m_expandedSlot);
    slotLayout->setContentsMargins(0, 0, 0, 0);
    slotLayout->setSpacing(0);
    cardLayout->addWidget(m_expandedSlot);

    // Both cancel buttons cancel the dictation; Done stops the recording through stopDictation.
    connect(m_cancel, &QAbstractButton::clicked, this, [this] { m_viewModel.cancelDictation(); });
    connect(m_done, &QAbstractButton::clicked, this, [this] { m_viewModel.stopDictation(); });
    connect(m_processingCancel, &QAbstractButton::clicked, this, [this] { m_viewModel.cancelDictation(); });
    // Close resets the view model and then dismisses the HUD; see close below.
    connect(m_close, &QAbstractButton::clicked, this, &DictationHUDView::close);
    connect(m_chevron, &QAbstractButton::clicked, this, [this] { m_viewModel.toggleExpanded(); });
    connect(m_copy, &QAbstractButton::clicked, this, &DictationHUDView::copyLastText);
    // Re-reads the state at click time and does nothing unless it still holds an error object.
    // Each kind runs the action its title in remedyTitle names; the kinds without a title do
    // nothing.
    connect(m_remedy, &QAbstractButton::clicked, this, [this] {
        const DictationState state = m_viewModel.state();
        if (!state.is(Kind::error) || !state.error)
            return;
        switch (state.error->kind) {
        case ErrorKind::rateLimitExceeded:
            m_viewModel.openUpgradePage();
            break;
        case ErrorKind::transcriptionFailed:
        case ErrorKind::generationFailed:
            retry();
            break;
        case ErrorKind::insertionFailed:
            copyLastText();
            break;
        case ErrorKind::permissionDenied:
            openSettingsForMicrophone();
            break;
        case ErrorKind::modelNotDownloaded:
            openSettingsForModel();
            break;
        case ErrorKind::emptyTranscript:
        case ErrorKind::modelDownloading:
        case ErrorKind::microphoneStopped:
        case ErrorKind::noMicrophone:
        case ErrorKind::soundServerUnavailable:
            break;
        }
    });

    // Every change that can alter texts, visibility or size goes through refresh.
    connect(&m_viewModel, &DictationHUDViewModel::stateChanged, this, &DictationHUDView::refresh);
    connect(&m_viewModel, &DictationHUDViewModel::isExpandedChanged, this, &DictationHUDView::refresh);
    connect(&m_viewModel, &DictationHUDViewModel::fallbackNoticeChanged, this, &DictationHUDView::refresh);
    connect(&m_viewModel, &DictationHUDViewModel::isStreamingPreviewChanged, this, &DictationHUDView::refresh);
    connect(&m_viewModel, &DictationHUDViewModel::previewActionWaitingChanged, this, &DictationHUDView::refresh);
    // The audio level only updates the waveform, so the frequent level changes never relayout the
    // card.
    connect(&m_viewModel, &DictationHUDViewModel::audioLevelChanged, this, &DictationHUDView::refreshLevel);
    refresh();
}

HudButton *DictationHUDView::makeSymbolButton(const QString &name, const QString &symbol, QFont::Weight weight)
{
    // Buttons default to the secondary text colour; Done and the inserted mark override it after
    // creation.
    auto *button = new HudButton(this);
    button->setObjectName(name);
    button->setSymbol(symbol, 12);
    button->setLabelFont(12, weight);
    button->setForeground(&HudColors::secondary);
    return button;
}

void DictationHUDView::refresh()
{
    const DictationState &state = m_viewModel.state();
    const bool previewing = state.is(Kind::previewing);
    // The height before any change, compared at the end to decide whether cardHeightChanged is
    // emitted.
    const int before = cardHeight();

    // A preview still streaming says so: what it shows is not yet the answer.
    const bool coming = previewing && m_viewModel.isStreamingPreview();
    m_status->setText(coming ? streamingStatusText(m_viewModel.previewActionWaiting()) : statusTextFor(state));
    m_dot->setColorRole(dotColorFor(state));
    const bool waiting = state.is(Kind::waitingForMicrophone);
    // The dot pulses while something is pending: processing, waiting for the microphone, or a
    // preview still streaming.
    m_dot->setPulsing(state.is(Kind::processing) || waiting || coming);

    // No level and no Done before the microphone captures: nothing is being recorded.
    const bool listening = state.is(Kind::listening);
    m_waveform->setVisible(listening);
    m_spacer->setVisible(!listening);
    refreshLevel();
    // Cancel already shows while waiting for the microphone, but Done only once recording has
    // begun.
    m_cancel->setVisible(listening || waiting);
    m_done->setVisible(listening);
    m_processingCancel->setVisible(state.is(Kind::processing));
    m_insertedMark->setVisible(state.is(Kind::inserted));
    // An error state without an error object counts as not failed: it gets no error controls and
    // no hint.
    const bool failed = state.is(Kind::error) && state.error;
    // A retried recording's text went to History: Copy and close, as an error card has them, and
    // no remedy.
    const bool transcribed = state.is(Kind::transcribed);
    // Close has no visibility of its own, so it shows whenever this group does. Inside the group,
    // the remedy shows only when remedyTitle gives it a title.
    m_remedy->parentWidget()->setVisible(failed || transcribed);
    const QString remedy = failed ? remedyTitle(state.error->kind) : QString();
    m_remedy->setText(remedy);
    m_remedy->setVisible(!remedy.isEmpty());
    // A failed rewrite leaves the transcript: Copy offers it beside the remedy.
    m_copy->setVisible(((failed && state.error->kind != ErrorKind::insertionFailed) || transcribed) && hasTextToCopy());
    // Notices are gathered in order: the fallback notice, then the kept-recording notice, then the
    // insertion failure.
    QStringList notices;
    if (const std::optional<QString> &notice = m_viewModel.fallbackNotice(); notice && !notice->isEmpty())
        notices.append(*notice);
    if (failed && state.error->kind == ErrorKind::transcriptionFailed && keepsRecording())
        notices.append(recordingKeptNotice);
    if (failed && state.error->kind == ErrorKind::insertionFailed)
        notices.append(insertionFailureNotice(*state.error));
    // No notice shows while previewing, idle or cancelled. The joined text, one notice per line,
    // becomes paragraphs in noticeMarkup.
    const bool showsNotice = !notices.isEmpty() && !previewing && !state.is(Kind::idle) && !state.is(Kind::cancelled);
    m_noticeText = showsNotice ? notices.join(QLatin1Char('\n')) : QString();
    // While previewing, m_noticeText is empty at this point, so the kept-text notice is the only
    // one. It appears only when the kept text has something other than whitespace.
    if (previewing && !m_viewModel.textKeptInField().trimmed().isEmpty())
        m_noticeText = keptTextNotice(m_viewModel.textKeptInField(), m_viewModel.restAfterTextKeptInField(state.text));
    m_notice->setText(noticeMarkup(m_noticeText));
    m_notice->parentWidget()->setVisible(!m_noticeText.isEmpty());
    // The hint is rewritten only on failure; in other states its container is just hidden.
    if (failed)
        m_errorHint->setText(errorHint());
    m_errorHint->parentWidget()->setVisible(failed);
    refreshNoticeColor();
    m_chevron->setVisible(!previewing);
    m_chevron->setSymbol(m_viewModel.isExpanded() ? QStringLiteral("chevron.up") : QStringLiteral("chevron.down"), 12);
    m_chevron->setAccessibleName(m_viewModel.isExpanded() ? QStringLiteral("Show fewer controls")
                                                          : QStringLiteral("Show more controls"));

    m_previewDivider->parentWidget()->setVisible(previewing);
    // Checked before the preview is shown, so this is true only on the refresh where the preview
    // goes from hidden to visible. Only that refresh scrolls it to the top.
    const bool previewAppears = previewing && !m_preview->parentWidget()->isVisibleTo(m_card);
    m_preview->parentWidget()->setVisible(previewing);
    if (previewing)
        m_preview->setText(state.text);
    // Previewing overrides the expanded flag: the chevron is hidden and the expanded row stays
    // closed.
    const bool expanded = m_viewModel.isExpanded() && !previewing;
    // The expanded controls are built when expansion starts. When it ends they are closed, hidden
    // and deleted with deleteLater, and clear() drops the pointer so the next expansion builds a
    // fresh view.
    if (expanded && !m_expandedControls) {
        m_expandedControls = new ExpandedControlsView(m_viewModel, m_actions.pointerWatch, m_expandedSlot);
        connect(m_expandedControls, &ExpandedControlsView::popoverGeometryChanged, this,
                &DictationHUDView::popoverGeometryChanged);
        m_expandedSlot->layout()->addWidget(m_expandedControls);
    } else if (!expanded && m_expandedControls) {
        m_expandedControls->closePopover();
        m_expandedControls->hide();
        m_expandedControls->deleteLater();
        m_expandedControls.clear();
    }
    m_expandedDivider->parentWidget()->setVisible(expanded);
    m_expandedSlot->setVisible(expanded);

    const int widthBefore = m_card->width();
    // The width is fixed before layout because cardHeight measures at the card's minimum width,
    // which setFixedWidth sets.
    m_card->setFixedWidth(previewing ? previewCardWidth : cardWidth);
    placeCard();
    layoutCard();
    // A new preview opens at its first line, whatever the text area showed before.
    if (previewAppears)
        m_preview->scrollToTop();
    update();
    // Both signals fire only when the size really changed, so listeners see no spurious resizes.
    if (m_card->width() != widthBefore)
        Q_EMIT cardWidthChanged();
    if (cardHeight() != before)
        Q_EMIT cardHeightChanged();
}

// A missing shortcutClosesErrors counts as the shortcut not closing errors. A missing
// shortcutsWork counts as the shortcuts working.
QString DictationHUDView::errorHint() const
{
    if (m_actions.shortcutClosesErrors && m_actions.shortcutClosesErrors())
        return QStringLiteral("Your shortcut closes this and starts a new dictation; × closes it.");
    const QString close
        = m_escapeCloses ? QStringLiteral("Press Esc or × to close") : QStringLiteral("Press × to close");
    if (!m_actions.shortcutsWork || m_actions.shortcutsWork())
        return close + QStringLiteral("; your shortcut then starts a new dictation.");
    return close + QStringLiteral("; start the next one from the tray menu.");
}

// Setting the same value again does nothing, so it triggers no refresh.
void DictationHUDView::setEscapeCloses(bool closes)
{
    if (m_escapeCloses == closes)
        return;
    m_escapeCloses = closes;
    refresh();
}

// Both labels take the view's secondary colour, window text at 0.55 alpha. It is set on their own
// palettes, so it is recomputed on every refresh and palette change.
void DictationHUDView::refreshNoticeColor()
{
    QPalette notice = m_notice->palette();
    notice.setColor(QPalette::WindowText, HudColors::secondary(palette()));
    m_notice->setPalette(notice);
    m_errorHint->setPalette(notice);
}

QString DictationHUDView::insertionFailureNotice(const DictationError &error) const
{
    // What failed, then where the words are: a card that only says "Couldn't insert" leaves the
    // user to guess whether they are lost.
    QString why = error.why.value_or(QString()).trimmed();
    // Falls back from the error's own reason to the target app's display name, and then to a
    // generic sentence.
    if (why.isEmpty()) {
        const std::optional<DictationTarget> &target = m_viewModel.target();
        why = target && !target->app.displayName.isEmpty()
            ? QStringLiteral("%1 didn't take the words.").arg(target->app.displayName)
            : QStringLiteral("The words didn't go in.");
    }
    const auto &controller = m_viewModel.sessionController();
    const bool inHistory = controller && controller->textIsInHistory();
    QString where;
    if (inHistory && hasTextToCopy())
        where = QStringLiteral("Your words are in History; Copy puts them on the clipboard.");
    else if (inHistory)
        where = QStringLiteral("Your words are in History.");
    else if (hasTextToCopy())
        where = QStringLiteral("Copy puts your words on the clipboard.");
    // With both parts known, the notice is two lines, and noticeMarkup turns them into two
    // paragraphs.
    return where.isEmpty() ? why : why + QLatin1Char('\n') + where;
}

bool DictationHUDView::keepsRecording() const
{
    // False when there is no session controller.
    const auto &controller = m_viewModel.sessionController();
    return controller && controller->canRetryTranscription();
}

bool DictationHUDView::hasTextToCopy() const
{
    const auto &controller = m_viewModel.sessionController();
    const std::optional<QString> text = controller ? controller->lastGeneratedText() : std::nullopt;
    return text && !text->isEmpty();
}

// Reports the text only while the notice's container is visible within the card.
QString DictationHUDView::noticeText() const { return m_notice->isVisibleTo(m_card) ? m_noticeText : QString(); }

void DictationHUDView::refreshLevel()
{
    // The level is ignored outside listening, when the waveform is hidden.
    if (m_viewModel.state().is(Kind::listening))
        m_waveform->setAudioLevel(m_viewModel.audioLevel());
}

// Called after refresh fixes the width and on every resize. The top offset is the class's margin.
void DictationHUDView::placeCard()
{
    // The panel's widths and the card's are even: centred, the card sits at whole pixels.
    m_card->move((width() - m_card->width()) / 2, margin);
}

void DictationHUDView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeCard();
}

void DictationHUDView::layoutCard()
{
    // With an available height while previewing, the text area gets whatever the rest of the card
    // leaves. For example, available 400 and a card of 300 whose text area is 120 gives an
    // overhead of 180 and a limit of 220.
    if (m_availableCardHeight > 0 && m_viewModel.state().is(Kind::previewing)) {
        m_card->layout()->activate();
        const int overhead = cardHeight() - m_preview->textAreaHeight();
        m_preview->setTextHeightLimit(m_availableCardHeight - overhead);
    }
    // Activated again so the fixed height reflects the new text limit.
    m_card->layout()->activate();
    m_card->setFixedHeight(cardHeight());
}

void DictationHUDView::closePopovers()
{
    if (m_expandedControls)
        m_expandedControls->closePopover();
}

int DictationHUDView::cardHeight() const
{
    // At the card's own width: a wrapped notice's size hint is for a narrower, taller shape.
    QLayout *layout = m_card->layout();
    // minimumWidth equals the fixed width that refresh sets.
    return layout->hasHeightForWidth() ? layout->totalHeightForWidth(m_card->minimumWidth())
                                       : layout->sizeHint().height();
}

void DictationHUDView::setAvailableCardHeight(int height)
{
    // A height of 0 or less skips the preview limit in layoutCard.
    m_availableCardHeight = height;
    layoutCard();
}

void DictationHUDView::setShadowVisible(bool visible)
{
    m_shadowVisible = visible;
    update();
}

QString DictationHUDView::statusText() const { return m_status->text(); }

QColor DictationHUDView::dotColor() const { return m_dot->color(); }

bool DictationHUDView::isDotPulsing() const { return m_dot->isPulsing(); }

QStringList DictationHUDView::visibleControls() const
{
    // Lists the buttons visible within the card by object name. A button hidden through its
    // container is left out. The remedy appears with its title, for example "remedy:Retry".
    QStringList names;
    for (const HudButton *button :
         {m_cancel, m_done, m_processingCancel, m_insertedMark, m_copy, m_remedy, m_close, m_chevron}) {
        if (button->isVisibleTo(m_card))
            names.append(button == m_remedy ? QStringLiteral("remedy:") + button->text() : button->objectName());
    }
    return names;
}

void DictationHUDView::retry() { m_viewModel.retry(); }

void DictationHUDView::copyLastText()
{
    std::optional<QString> text;
    if (const auto &controller = m_viewModel.sessionController())
        text = controller->lastGeneratedText();
    // Writes UTF-8 text/plain only when there is text and a pasteboard; the HUD closes either way.
    if (text && m_actions.pasteboard)
        m_actions.pasteboard->write({{QStringLiteral("text/plain"), text->toUtf8()}}, Pasteboard::WriteKind::userCopy);
    close();
}

void DictationHUDView::openSettingsForModel()
{
    // Posts the request to open the transcription preferences, then closes the HUD.
    DictationNotifier::shared().postOpenPreferencesTranscription();
    close();
}

void DictationHUDView::openSettingsForMicrophone()
{
    // "Permission required" comes from the microphone: its settings, not accessibility's.
    if (m_actions.openSoundSettings)
        m_actions.openSoundSettings();
    m_viewModel.openAccessibilitySettings();
}

void DictationHUDView::close()
{
    // The view model is reset before onDismiss runs, so the dismiss handler sees it already reset.
    m_viewModel.reset();
    if (m_viewModel.onDismiss)
        m_viewModel.onDismiss();
}

void DictationHUDView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // The labels carry explicitly set palettes that would not follow a theme change on their own,
    // so their colour is recomputed here.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) {
        refreshNoticeColor();
        update();
    }
}

void DictationHUDView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The card's geometry is already in this view's coordinates, so the shadow and the shape are
    // drawn right around it.
    const QRectF card = QRectF(m_card->geometry());
    if (m_shadowVisible) {
        // A soft shadow 4 px down: black at 0.12 in all, spread over 8 px.
        painter.setPen(Qt::NoPen);
        // Eight rings from the widest to the narrowest, each black at alpha 3 (255 × 0.12 / 8
        // truncated). The rings overlap more toward the card, so the shadow darkens inward.
        for (int step = 8; step >= 1; --step) {
            QPainterPath ring;
            ring.addRoundedRect(card.translated(0, 4).adjusted(-step, -step, step, step), 12 + step, 12 + step);
            painter.fillPath(ring, QColor(0, 0, 0, int(255 * 0.12 / 8)));
        }
    }
    QPainterPath shape;
    shape.addRoundedRect(card, 12, 12);
    // The card's fill is the palette's Base colour, inside a 12 px corner radius.
    painter.fillPath(shape, HudColors::controlBackground(palette()));
    // A 0.5 px border in black at alpha 25 outlines the card on any background.
    painter.setPen(QPen(QColor(0, 0, 0, int(255 * 0.1)), 0.5));
    painter.drawPath(shape);
}

} // namespace quill
