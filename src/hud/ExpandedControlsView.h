// The expanded HUD's row: rewrite mode, persona and knowledge cards, each behind a small control
// that opens a list below it, and the three context switches of this dictation. It keeps no data
// of its own but which list is open; every change goes to the view model.
#pragma once

#include "service/PersonaResponse.h"

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

#include <functional>

class QVBoxLayout;

namespace quill {

class DictationHUDViewModel;
class HudButton;
class PointerWatch;

// A coloured circle with a persona's initials; the colour depends on the identifier alone.
class PersonaAvatar final : public QWidget
{
    Q_OBJECT

public:
    PersonaAvatar(const PersonaResponse &persona, int size, QWidget *parent = nullptr);

    static QString initials(const QString &name);
    // FNV-1a 64 of the identifier's UTF-8, read as a signed number: the same in every run.
    static qint64 hash(const QString &personaId);
    static QColor color(const QString &personaId);

    QSize sizeHint() const override { return QSize(m_size, m_size); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    PersonaResponse m_persona;
    int m_size;
};

// An icon switch for one context source: tinted and backed when on, plain when off. Checkable,
// so that screen readers hear a check box and its state; the state follows the view model alone.
class ContextToggle final : public QAbstractButton
{
    Q_OBJECT

public:
    using ColorRole = std::function<QColor(const QPalette &)>;

    ContextToggle(const QString &icon, const QString &tooltip, ColorRole color, QWidget *parent = nullptr);

    bool isOn() const { return isChecked(); }
    void setOn(bool on) { setChecked(on); }
    QString icon() const { return m_icon; }

    QSize sizeHint() const override { return QSize(24, 24); }

protected:
    void paintEvent(QPaintEvent *event) override;
    // A click asks the view model; its answer sets the state.
    void nextCheckState() override { }

private:
    QString m_icon;
    ColorRole m_color;
};

// A list below its control: a frameless window that never takes the focus, so the user's typing
// and our own pastes still reach the target.
class HudPopover final : public QWidget
{
    Q_OBJECT

public:
    // `name` is the object's; `title` the window's, spoken by screen readers.
    HudPopover(const QString &name, const QString &title, int minimumWidth, QWidget *parent);

    void clear();
    // How a row's choice is told to screen readers: one of a list (selected when current), or a
    // check box of its own.
    enum class RowKind { choice, checkBox };

    // A row: its leading part, title and trailing check; `tint` fills it when it is a current choice.
    QAbstractButton *addRow(const QString &name, QWidget *leading, const QString &title, bool checked,
                            const QColor &tint, std::function<void()> action, RowKind kind = RowKind::choice);
    QAbstractButton *addLink(const QString &name, const QString &title, std::function<void()> action);
    void addSeparator();
    void addNote(const QString &text);
    // Placed under the control, its left edges lined up.
    void showBelow(QWidget *control);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QVBoxLayout *m_layout;
    int m_minimumWidth;
};

class ExpandedControlsView final : public QWidget
{
    Q_OBJECT

public:
    enum class Popover { none, rewriteMode, persona, knowledgeCards };

    // `pointerWatch` closes a list on a press elsewhere; none: a second tap closes it.
    ExpandedControlsView(DictationHUDViewModel &viewModel, PointerWatch *pointerWatch, QWidget *parent = nullptr);
    ~ExpandedControlsView() override;

    Popover openPopover() const { return m_open; }
    HudPopover *popover() const { return m_popover; }
    void closePopover();

    QAbstractButton *rewriteModeControl() const;
    QAbstractButton *personaControl() const;
    // Absent while the persona has no cards.
    QAbstractButton *knowledgeCardsControl() const;
    // The text of the cards control: "Cards" or the number chosen.
    QString knowledgeCardsLabel() const;

Q_SIGNALS:
    // A list opened, closed, moved or changed its size: toasts make way for it.
    void popoverGeometryChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void toggle(Popover popover);
    void refresh();
    void fillPopover();
    void handlePointerPress(QPoint position);

    DictationHUDViewModel &m_viewModel;
    QPointer<PointerWatch> m_pointerWatch;
    HudButton *m_modeControl;
    QAbstractButton *m_personaControl;
    QAbstractButton *m_cardsControl;
    ContextToggle *m_selectionToggle;
    ContextToggle *m_clipboardToggle;
    ContextToggle *m_screenToggle;
    QPointer<HudPopover> m_popover;
    Popover m_open = Popover::none;
};

} // namespace quill
