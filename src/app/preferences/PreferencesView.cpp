/*
 * Builds the preferences content: a bar with one checkable, auto-exclusive PreferenceTabButton per
 * PreferenceTab case, a divider, and a content layout holding the selected page. Clicking a button
 * calls selectTab, which records the tab, repaints every button because their backgrounds read
 * m_selectedTab at paint time, rebuilds the page through showTab and then emits
 * selectedTabChanged. showTab deletes the previous holder and builds a new one from the tab's
 * factory. An accessibility factory, installed once per process, reports the bar as a page-tab
 * list and each button as a page tab.
 */
#include "app/preferences/PreferencesView.h"

#include "app/preferences/PreferencesWidgets.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFrame>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

namespace quill {

namespace {

// The bar and its buttons are told to screen readers as a tab list and its tabs, the open one
// selected (and checked, for readers that follow toggle buttons).
class PreferenceTabBar final : public QWidget
{
public:
    using QWidget::QWidget;
};

// Empty subclasses, so that preferenceTabAccessible can tell these widgets apart by dynamic_cast.
class PreferenceTabButton final : public SymbolButton
{
public:
    using SymbolButton::SymbolButton;
};

class PreferenceTabAccessible final : public QAccessibleWidget
{
public:
    explicit PreferenceTabAccessible(PreferenceTabButton *button)
        : QAccessibleWidget(button, QAccessible::PageTab)
    {
    }

    QString text(QAccessible::Text type) const override
    {
        // Without an accessible name of its own, the tab is named by its title.
        if (type == QAccessible::Name && widget()->accessibleName().isEmpty())
            return button()->text();
        return QAccessibleWidget::text(type);
    }

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        // Selected and checked both follow the button's checked state.
        state.selectable = true;
        state.selected = button()->isChecked();
        state.checkable = true;
        state.checked = button()->isChecked();
        return state;
    }

    QStringList actionNames() const override { return QStringList {pressAction()} + QAccessibleWidget::actionNames(); }

    void doAction(const QString &name) override
    {
        // Pressing clicks the button, so a screen reader reaches selectTab through the same
        // clicked signal as the mouse.
        if (name == pressAction())
            button()->click();
        else
            QAccessibleWidget::doAction(name);
    }

private:
    PreferenceTabButton *button() const { return static_cast<PreferenceTabButton *>(widget()); }
};

QAccessibleInterface *preferenceTabAccessible(const QString &, QObject *object)
{
    if (auto *button = dynamic_cast<PreferenceTabButton *>(object))
        return new PreferenceTabAccessible(button);
    if (auto *bar = dynamic_cast<PreferenceTabBar *>(object))
        return new QAccessibleWidget(bar, QAccessible::PageTabList);
    // Null for every other object, leaving it to the other factories and Qt's own interfaces.
    return nullptr;
}

} // namespace

QString preferenceTabIcon(PreferenceTab tab)
{
    switch (tab) {
    case PreferenceTab::dictation:
        return QStringLiteral("mic.badge.plus");
    case PreferenceTab::transcription:
        return QStringLiteral("waveform");
    case PreferenceTab::snippets:
        return QStringLiteral("text.badge.plus");
    case PreferenceTab::general:
        return QStringLiteral("gear");
    case PreferenceTab::auth:
        return QStringLiteral("person.circle.fill");
    case PreferenceTab::history:
        return QStringLiteral("clock.arrow.circlepath");
    }
    return {};
}

PreferencesView::PreferencesView(PreferenceTab initialTab, TabFactories factories, QWidget *parent)
    : QWidget(parent)
    , m_factories(std::move(factories))
    , m_selectedTab(initialTab)
{
    setObjectName(QStringLiteral("PreferencesView"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // A function-local static: the factory is installed once however many views are built.
    static const bool tabsTold = [] {
        QAccessible::installFactory(&preferenceTabAccessible);
        return true;
    }();
    Q_UNUSED(tabsTold);
    const int margin = style()->pixelMetric(QStyle::PM_LayoutLeftMargin);
    auto *tabBar = new PreferenceTabBar(this);
    tabBar->setObjectName(QStringLiteral("tabBar"));
    tabBar->setAccessibleName(QStringLiteral("Preferences"));
    auto *bar = new QHBoxLayout(tabBar);
    bar->setSpacing(0);
    bar->setContentsMargins(margin, 8, margin, 0);
    for (PreferenceTab tab : allCases<PreferenceTab>()) {
        // Titled once made: a title set while the base class is built would have screen readers
        // told of a plain button, which they would keep.
        auto *button = new PreferenceTabButton(preferenceTabIcon(tab), QString(), tabBar);
        button->setText(toRaw(tab));
        button->setObjectName(QStringLiteral("tab-") + toRaw(tab));
        button->setCheckable(true);
        button->setAutoExclusive(true);
        button->setChecked(tab == m_selectedTab);
        button->setSymbolSize(14);
        button->setPadding(QMargins(2, 8, 2, 8));
        button->setCentered(true);
        // Ignored width, so the stretch factor of 1 alone splits the bar and a long title does not
        // widen its tab.
        button->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        // Read at paint time: the selected tab gets the accent at 20% opacity and the others stay
        // transparent, which is why selectTab repaints every button.
        button->setBackground([this, tab](const QPalette &palette) {
            if (tab != m_selectedTab)
                return QColor(Qt::transparent);
            QColor accent = accentColor(palette);
            accent.setAlphaF(0.2f);
            return accent;
        });
        // Clicking the selected tab again reaches selectTab's early return and keeps the page.
        connect(button, &QAbstractButton::clicked, this, [this, tab] { selectTab(tab); });
        // Equal shares of the bar's width.
        bar->addWidget(button, 1);
        m_buttons.insert(tab, button);
    }
    layout->addWidget(tabBar);
    auto *divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    layout->addWidget(divider);
    m_content = new QVBoxLayout;
    m_content->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(m_content, 1);
    new FocusedWheelGuard(this);
    // m_holder is still null here, so showTab's delete does nothing for the first page.
    showTab();
}

QWidget *PreferencesView::page() const { return m_page; }

QScrollArea *PreferencesView::scrollArea() const { return m_scroll; }

void PreferencesView::selectTab(PreferenceTab tab)
{
    if (tab == m_selectedTab)
        return;
    m_selectedTab = tab;
    // Needed when selectTab is called from code: checking one auto-exclusive button unchecks the
    // others.
    m_buttons.value(tab)->setChecked(true);
    for (SymbolButton *button : std::as_const(m_buttons))
        button->update();
    showTab();
    // Emitted after showTab, so a listener already finds the new page through page().
    Q_EMIT selectedTabChanged(tab);
}

void PreferencesView::showTab()
{
    // The page left goes with all its local state.
    delete m_holder;
    // QMap::value gives an empty function for a tab without a factory, and such a tab gets a plain
    // QWidget.
    const TabFactory factory = m_factories.value(m_selectedTab);
    if (m_selectedTab == PreferenceTab::dictation) {
        // Directly under the divider: the tab manages its own layout.
        m_page = factory ? factory(this) : new QWidget(this);
        m_scroll = nullptr;
        // The holder is what the next showTab deletes; here it is the page itself, and
        // scrollArea() returns null.
        m_holder = m_page;
    } else {
        m_scroll = new QScrollArea(this);
        m_scroll->setFrameShape(QFrame::NoFrame);
        // Resizable, so the frame follows the viewport's size instead of keeping its own size
        // hint.
        m_scroll->setWidgetResizable(true);
        m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        // Made without a parent; setWidget takes it into the scroll area, so deleting m_scroll
        // deletes the frame and the page with it.
        auto *frame = new QWidget;
        auto *frameLayout = new QVBoxLayout(frame);
        const int margin = style()->pixelMetric(QStyle::PM_LayoutLeftMargin);
        frameLayout->setContentsMargins(margin, margin, margin, margin);
        m_page = factory ? factory(frame) : new QWidget(frame);
        frameLayout->addWidget(m_page, 1);
        m_scroll->setWidget(frame);
        m_holder = m_scroll;
    }
    m_content->addWidget(m_holder);
}

} // namespace quill
