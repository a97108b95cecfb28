/*
 * Builds the General preferences tab from three grouped sections (hotkeys, startup, updates) and
 * keeps their widgets in member maps and lists so refresh can rewrite them from the view model.
 * Control runs one way: a control calls a view model setter, the view model emits changed, and
 * refresh pulls every value back, blocking the checkboxes' signals so the write-back does not call
 * the setters again. A recorder window exists only after the view model's recorderOpened signal
 * and is deleted after its recorder is destroyed. The constructor builds every section before it
 * connects and calls refresh, because refresh dereferences each stored widget.
 */
#include "app/preferences/general/GeneralPreferencesView.h"

#include "app/preferences/PreferencesWidgets.h"
#include "app/preferences/TranscriptionWidgets.h"
#include "app/preferences/general/HotkeyRecorderWindow.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace quill {

namespace {

// Plain text format keeps a title from being read as rich text; the headline font is derived from
// the label's own font.
QLabel *headline(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(headlineFont(label->font()));
    return label;
}

} // namespace

// The monospace system font takes the label's point size so the badge matches the text around it,
// and the fixed size policy keeps it at its text's width, leaving spare room to the title.
ShortcutBadge::ShortcutBadge(QWidget *parent)
    : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(font().pointSizeF());
    setFont(mono);
    setContentsMargins(4, 4, 4, 4);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// The configured flag is kept for paintEvent, which picks the plate's opacity from it; update()
// schedules a repaint because the plate can change even when the text stays the same.
void ShortcutBadge::setBadge(const GeneralPreferencesViewModel::Badge &badge)
{
    m_configured = badge.isConfigured;
    setText(badge.text);
    setForegroundRole(badge.isConfigured ? QPalette::WindowText : QPalette::PlaceholderText);
    update();
}

// The painter lives in its own scope so it has ended before QLabel::paintEvent opens its own
// painter and draws the text over the plate.
void ShortcutBadge::paintEvent(QPaintEvent *event)
{
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor plate(142, 142, 147);
        // A configured shortcut gets a plate twice as opaque as a missing one: alpha 0.2 against
        // 0.1 over the same grey.
        plate.setAlphaF(m_configured ? 0.2f : 0.1f);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 4, 4);
        painter.fillPath(path, plate);
    }
    QLabel::paintEvent(event);
}

// The view model is parented to this widget, so it is deleted with the tab.
GeneralPreferencesView::GeneralPreferencesView(GeneralPreferencesViewModel::Services services, QWidget *parent)
    : QWidget(parent)
    , m_viewModel(new GeneralPreferencesViewModel(std::move(services), this))
{
    setObjectName(QStringLiteral("generalPreferences"));
    auto *layout = new QVBoxLayout(this);
    layout->setSpacing(18);
    layout->addWidget(buildHotkeys());
    layout->addWidget(buildStartup());
    layout->addWidget(buildUpdates());
    layout->addStretch(1);

    connect(m_viewModel, &GeneralPreferencesViewModel::changed, this, &GeneralPreferencesView::refresh);
    connect(m_viewModel, &GeneralPreferencesViewModel::recorderOpened, this,
            &GeneralPreferencesView::openRecorderWindow);
    refresh();
}

GeneralPreferencesView::~GeneralPreferencesView() = default;

// Registers the badge and Change button under their type, where refresh and the accessors find
// them; a second row for the same type would replace the first row's entries in both maps.
QLayout *GeneralPreferencesView::shortcutRow(HotkeyType type, QWidget *title, QWidget *parent)
{
    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    // The title takes the room the badge and button leave, so its caption needs no wrapping.
    row->addWidget(title, 1, Qt::AlignVCenter);
    auto *badge = new ShortcutBadge(parent);
    // Object names come from the enum's integer value, for example badge-0 and change-0 for the
    // type whose value is 0.
    badge->setObjectName(QStringLiteral("badge-%1").arg(int(type)));
    m_badges.insert(type, badge);
    row->addWidget(badge, 0, Qt::AlignVCenter);
    auto *change = new QPushButton(QStringLiteral("Change..."), parent);
    change->setObjectName(QStringLiteral("change-%1").arg(int(type)));
    // Without auto-default, pressing Enter in the window does not trigger this button.
    change->setAutoDefault(false);
    // The view model is the connection's context, so the click stops reaching it once the view
    // model is destroyed.
    connect(change, &QPushButton::clicked, m_viewModel, [this, type] { m_viewModel->editHotkey(type); });
    m_changeButtons.insert(type, change);
    row->addWidget(change, 0, Qt::AlignVCenter);
    return row;
}

QWidget *GeneralPreferencesView::buildHotkeys()
{
    auto *section = new GroupedSection(QStringLiteral("Hotkeys"), this);
    auto *content = new QWidget(section);
    auto *stack = new QVBoxLayout(content);
    stack->setContentsMargins(0, 8, 0, 8);
    stack->setSpacing(12);

    // Starts empty; refresh fills it and hides it whenever the view model reports no note.
    m_desktopNote = secondaryLabel(QString(), TextStyle::caption, content);
    m_desktopNote->setObjectName(QStringLiteral("desktopNote"));
    m_desktopNote->setWordWrap(true);
    stack->addWidget(m_desktopNote);
    // Two commands, each to select or copy whole.
    m_commands = new QWidget(content);
    m_commands->setObjectName(QStringLiteral("commands"));
    auto *commandGrid = new QGridLayout(m_commands);
    commandGrid->setContentsMargins(0, 0, 0, 0);
    commandGrid->setHorizontalSpacing(8);
    commandGrid->setVerticalSpacing(4);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(font().pointSizeF());
    // Command r takes grid row 2r for its title, spanning both columns, and row 2r+1 for its field
    // and Copy button; the two commands fill rows 0 to 3, which leaves rows 4 and 5 for the spacer
    // and the divider.
    for (int row = 0; row < 2; ++row) {
        auto *title = new QLabel(m_commands);
        title->setTextFormat(Qt::PlainText);
        applyTextStyle(title, TextStyle::callout);
        m_commandTitles.append(title);
        commandGrid->addWidget(title, row * 2, 0, 1, 2);
        auto *field = new QLineEdit(m_commands);
        field->setObjectName(QStringLiteral("command-%1").arg(row));
        field->setReadOnly(true);
        field->setFont(mono);
        m_commandFields.append(field);
        commandGrid->addWidget(field, row * 2 + 1, 0);
        auto *copy = new QPushButton(QStringLiteral("Copy"), m_commands);
        copy->setObjectName(QStringLiteral("copy-%1").arg(row));
        copy->setAutoDefault(false);
        // Copies the field's full text, whatever part of it is selected.
        connect(copy, &QPushButton::clicked, this, [field] { QApplication::clipboard()->setText(field->text()); });
        m_copyButtons.append(copy);
        commandGrid->addWidget(copy, row * 2 + 1, 1);
    }
    // Only the field column stretches, so each Copy button keeps its natural width.
    commandGrid->setColumnStretch(0, 1);
    // Apart from the shortcuts below, which are another way to the same actions.
    commandGrid->addItem(new QSpacerItem(0, 4), 4, 0);
    commandGrid->addWidget(divider(m_commands), 5, 0, 1, 2);
    stack->addWidget(m_commands);

    auto *group = new QVBoxLayout;
    group->setSpacing(8);
    auto *labels = new QWidget(content);
    auto *labelStack = new QVBoxLayout(labels);
    labelStack->setContentsMargins(0, 0, 0, 0);
    labelStack->setSpacing(4);
    labelStack->addWidget(headline(QStringLiteral("Dictation:"), labels));
    m_dictationCaption = secondaryLabel(QString(), TextStyle::caption, labels);
    m_dictationCaption->setObjectName(QStringLiteral("dictationCaption"));
    labelStack->addWidget(m_dictationCaption);
    // The labels widget, headline plus caption, is the row's title and takes the width the badge
    // and button leave.
    group->addLayout(shortcutRow(HotkeyType::dictation, labels, content));
    m_behavior = new QCheckBox(QStringLiteral("Behavior: Hold to record / Tap to toggle"), content);
    m_behavior->setObjectName(QStringLiteral("behavior"));
    // The view model gets the new state directly; refresh blocks this signal while it sets the
    // box, so only the user's clicks reach the setter.
    connect(m_behavior, &QCheckBox::toggled, m_viewModel, &GeneralPreferencesViewModel::setDictationToggleMode);
    group->addWidget(m_behavior);
    stack->addLayout(group);

    stack->addWidget(divider(content));

    auto *pasteLabels = new QWidget(content);
    auto *pasteStack = new QVBoxLayout(pasteLabels);
    pasteStack->setContentsMargins(0, 0, 0, 0);
    pasteStack->setSpacing(4);
    pasteStack->addWidget(headline(QStringLiteral("Paste Last:"), pasteLabels));
    pasteStack->addWidget(
        secondaryLabel(QStringLiteral("Re-paste the most recent transcription"), TextStyle::caption, pasteLabels));
    stack->addLayout(shortcutRow(HotkeyType::pasteLast, pasteLabels, content));

    stack->addWidget(divider(content));
    stack->addWidget(headline(QStringLiteral("Quick Mode Switching"), content));
    // Each pair gives the hotkey type that keys the row's badge and button, and the caption shown
    // beside it.
    const std::pair<HotkeyType, QString> modes[] = {
        {HotkeyType::modeTranscription, QStringLiteral("Transcription Only")},
        {HotkeyType::modeCleanup, QStringLiteral("Cleanup")},
        {HotkeyType::modeClarify, QStringLiteral("Clarify")},
        {HotkeyType::modePolish, QStringLiteral("Polish")},
    };
    for (const auto &[type, title] : modes) {
        auto *label = new QLabel(title, content);
        label->setTextFormat(Qt::PlainText);
        applyTextStyle(label, TextStyle::callout);
        stack->addLayout(shortcutRow(type, label, content));
    }
    section->addRow(content);
    return section;
}

QWidget *GeneralPreferencesView::buildStartup()
{
    auto *section = new GroupedSection(QStringLiteral("Startup"), this);
    auto *row = new QHBoxLayout;
    m_launchAtLogin = new QCheckBox(QStringLiteral("Launch at login"), section);
    m_launchAtLogin->setObjectName(QStringLiteral("launchAtLogin"));
    connect(m_launchAtLogin, &QCheckBox::toggled, m_viewModel, &GeneralPreferencesViewModel::setLaunchAtLogin);
    row->addWidget(m_launchAtLogin);
    section->addRow(formRow(row, section));
    return section;
}

QWidget *GeneralPreferencesView::buildUpdates()
{
    auto *section = new GroupedSection(QStringLiteral("Updates"), this);
    auto *stack = new QVBoxLayout;
    stack->setSpacing(8);
    QStringList titles;
    // Titles follow allCases order, so a button id equals its channel's index in that list, which
    // both the click handler and refresh depend on.
    for (const UpdateChannel channel : allCases<UpdateChannel>())
        titles << displayName(channel);
    m_channels = new RadioGroup(QStringLiteral("Update Channel:"), titles, section);
    m_channels->setObjectName(QStringLiteral("updateChannel"));
    connect(m_channels->group(), &QButtonGroup::idClicked, m_viewModel, [this](int id) {
        const QList<UpdateChannel> channels = allCases<UpdateChannel>();
        // Ids outside the list, such as -1, are ignored rather than mapped to a channel.
        if (id >= 0 && id < channels.size())
            m_viewModel->setUpdateChannel(channels.at(id));
    });
    stack->addWidget(m_channels);
    m_channelCaption = secondaryLabel(QString(), TextStyle::caption, section);
    m_channelCaption->setObjectName(QStringLiteral("updateChannelCaption"));
    stack->addWidget(m_channelCaption);
    stack->addSpacing(4);
    m_checkForUpdates = new QPushButton(QStringLiteral("Check for Updates..."), section);
    m_checkForUpdates->setObjectName(QStringLiteral("checkForUpdates"));
    m_checkForUpdates->setAutoDefault(false);
    // The style leaves a long title almost touching the frame.
    m_checkForUpdates->setMinimumWidth(m_checkForUpdates->sizeHint().width() + 16);
    connect(m_checkForUpdates, &QPushButton::clicked, m_viewModel, &GeneralPreferencesViewModel::checkForUpdates);
    auto *buttonRow = new QHBoxLayout;
    buttonRow->addWidget(m_checkForUpdates);
    buttonRow->addStretch(1);
    stack->addLayout(buttonRow);
    section->addRow(formRow(stack, section));
    return section;
}

void GeneralPreferencesView::refresh()
{
    const GeneralPreferencesViewModel &vm = *m_viewModel;
    // Every type in allHotkeyTypes needs a badge registered by shortcutRow, since value() returns
    // a null pointer for a missing key.
    for (const HotkeyType type : allHotkeyTypes)
        m_badges.value(type)->setBadge(vm.badge(type));
    m_dictationCaption->setText(vm.dictationCaption());
    {
        // The blocker keeps toggled from firing while refresh mirrors the model, so refreshing
        // writes nothing back.
        const QSignalBlocker blocker(m_behavior);
        m_behavior->setChecked(vm.dictationToggleMode());
    }
    {
        const QSignalBlocker blocker(m_launchAtLogin);
        m_launchAtLogin->setChecked(vm.launchAtLogin());
    }
    m_channels->setChecked(int(allCases<UpdateChannel>().indexOf(vm.updateChannel())));
    // The picker is disabled when the view model has no update channel to offer.
    m_channels->setEnabled(vm.hasUpdateChannel());
    m_channelCaption->setText(vm.updateChannelCaption());

    const QString note = vm.desktopNote();
    m_desktopNote->setText(note);
    m_desktopNote->setVisible(!note.isEmpty());
    const QList<GeneralPreferencesViewModel::Command> commands = vm.commands();
    m_commands->setVisible(!commands.isEmpty());
    // Loops over the field widgets, not the commands: fields beyond the command count are cleared,
    // and the cursor goes to 0 so a long command line shows its start.
    for (qsizetype i = 0; i < m_commandFields.size(); ++i) {
        const bool shown = i < commands.size();
        m_commandTitles.at(i)->setText(shown ? commands.at(i).title : QString());
        m_commandFields.at(i)->setText(shown ? commands.at(i).commandLine : QString());
        m_commandFields.at(i)->setCursorPosition(0);
    }
    const bool canChange = vm.canChangeShortcuts();
    // Change buttons disappear when the desktop does not let shortcuts be changed from here.
    for (QPushButton *change : std::as_const(m_changeButtons))
        change->setVisible(canChange);
}

void GeneralPreferencesView::openRecorderWindow(HotkeyRecorder *recorder)
{
    // The window is parented to the tab, so the tab's destruction also removes it.
    auto *window = new HotkeyRecorderWindow(recorder, this);
    // The window goes with its recorder, and with this tab.
    connect(recorder, &QObject::destroyed, window, &QObject::deleteLater);
    m_recorderWindow = window;
    window->show();
    window->raise();
    window->activateWindow();
}

} // namespace quill
