// The expanded HUD's row through the real view model: what it shows with and without cards,
// the three lists and their choices, what closes them, the context switches, the two web links,
// and the persona avatars' initials and colours.
#include "HudTestSupport.h"
#include "hud/DictationHUDView.h"
#include "hud/DictationHUDWindow.h"
#include "hud/ExpandedControlsView.h"

#include "service/APIError.h"
#include "support/FakePointerWatch.h"
#include "support/FakeToastPresenter.h"
#include "support/ScopedEnvironment.h"
#include "support/TaskRunner.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QLabel>
#include <QLayout>
#include <QTest>

#include <memory>

using namespace quill;
using namespace quill::test;
using namespace std::chrono_literals;
using Popover = ExpandedControlsView::Popover;

namespace {

// Builds a persona with only its identifier and name set and every other field left at its
// default; nothing stops two personas from sharing an identifier, which the persona list test
// relies on.
PersonaResponse persona(const QString &id, const QString &name)
{
    PersonaResponse result;
    result.personaId = id;
    result.name = name;
    return result;
}

// The name is "Card " followed by the identifier, so card("c2") is named "Card c2", the same words
// the screen-reader test expects to hear for that row.
KnowledgeCardResponse card(const QString &id)
{
    KnowledgeCardResponse result;
    result.knowledgeCardId = id;
    result.name = QStringLiteral("Card ") + id;
    return result;
}

// What a list holds, top to bottom: each row's name, separators as "-".
QStringList contents(const HudPopover *popover)
{
    // Reads the popover's layout in order; each row's object name is its identifier (for example
    // "mode:cleanup" or "persona:p1"), so the result compares directly with an expected list.
    QStringList names;
    QLayout *layout = popover->layout();
    for (int i = 0; i < layout->count(); ++i) {
        const QWidget *widget = layout->itemAt(i)->widget();
        names.append(widget->objectName() == u"separator" ? QStringLiteral("-") : widget->objectName());
    }
    return names;
}

// Builds a real view model and view from the rig, swapping in a recording toast presenter, a fake
// pointer watch and an API client that always fails. Setup shows the view at 352 x 160, starts a
// dictation and expands it, so every test begins with the expanded row present and no list open.
class ExpandedControlsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        DictationHUDViewModelDependencies dependencies = rig.dependencies();
        dependencies.toasts = &toasts;
        // Each persona load asks for a client, so personaLoads counts load attempts. Because the
        // call always throws noAPIKey, no load ever succeeds, and personas appear only when a test
        // sets them.
        dependencies.apiClient = [this]() -> std::shared_ptr<QuillbendAPIClientProtocol> {
            ++personaLoads;
            throw APIError::noAPIKey();
        };
        viewModel = std::make_unique<DictationHUDViewModel>(dependencies);
        DictationHUDActions actions = rig.actions();
        actions.pointerWatch = &pointerWatch;
        view = std::make_unique<DictationHUDView>(*viewModel, actions);
        view->setPalette(lightPalette());
        view->resize(352, 160);
        view->show();
        // The target and the started dictation come before the expansion, and the ASSERT stops the
        // test at once if expanding produced no row.
        viewModel->setTarget(editor);
        viewModel->startDictation();
        viewModel->toggleExpanded();
        ASSERT_TRUE(row());
    }

    void TearDown() override
    {
        // The view goes first, while the view model it was built from still exists.
        view.reset();
        viewModel.reset();
    }

    ExpandedControlsView *row() const { return view->expandedControls(); }
    // Null while collapsed, because there is no row; item() and the other helpers then also return
    // null or fail.
    HudPopover *popover() const { return row() ? row()->popover() : nullptr; }

    // Finds a row inside the open list by object name. It returns null when no list is open or no
    // row has that name.
    QAbstractButton *item(const QString &name) const
    {
        return popover() ? popover()->findChild<QAbstractButton *>(name) : nullptr;
    }

    // Clicks the control and requires its list to be open and visible. A failed ASSERT here ends
    // only this helper, as in any gtest helper, so callers that go on afterwards may fail again
    // further down.
    void open(QAbstractButton *control)
    {
        ASSERT_TRUE(control);
        QTest::mouseClick(control, Qt::LeftButton);
        ASSERT_TRUE(popover());
        ASSERT_TRUE(popover()->isVisible());
    }

    void choose(const QString &name)
    {
        QAbstractButton *target = item(name);
        ASSERT_TRUE(target) << qPrintable(name);
        QTest::mouseClick(target, Qt::LeftButton);
    }

    // A row counts as chosen when it holds a QLabel named either "checkmark" or "checked"; a
    // missing row counts as not chosen.
    bool isChecked(const QString &name) const
    {
        QAbstractButton *row = item(name);
        return row
            && (row->findChild<QLabel *>(QStringLiteral("checkmark"))
                || row->findChild<QLabel *>(QStringLiteral("checked")));
    }

    // Picks one persona and lets queued work run with settle() before the cards are set. It then
    // makes cards c1 to cN and chooses the given subset; for example, withCards(3, {"c2"}) gives
    // c1, c2 and c3 with only c2 chosen.
    void withCards(int count, const QSet<QString> &selected)
    {
        viewModel->setPersonas({persona("p1", "Ada Lovelace")});
        viewModel->setSelectedPersona(viewModel->personas().first());
        settle();
        QList<KnowledgeCardResponse> cards;
        for (int i = 1; i <= count; ++i)
            cards.append(card(QStringLiteral("c%1").arg(i)));
        viewModel->setKnowledgeCards(cards);
        viewModel->setSelectedKnowledgeCardIds(selected);
    }

    HudRig rig;
    FakeToastPresenter toasts;
    FakePointerWatch pointerWatch;
    int personaLoads = 0;
    std::unique_ptr<DictationHUDViewModel> viewModel;
    std::unique_ptr<DictationHUDView> view;
};

} // namespace

// With no cards there is no cards control at all, not merely a hidden one, and the persona
// control's tooltip is the generic "Select Persona" until a persona is chosen.
TEST_F(ExpandedControlsTest, TheRowShowsTheCardControlOnlyWithCards)
{
    EXPECT_TRUE(row()->rewriteModeControl()->isVisible());
    EXPECT_TRUE(row()->personaControl()->isVisible());
    EXPECT_EQ(row()->knowledgeCardsControl(), nullptr);
    EXPECT_EQ(row()->personaControl()->toolTip(), QStringLiteral("Select Persona"));
    EXPECT_EQ(row()->rewriteModeControl()->toolTip(),
              QStringLiteral("Polish: Full rewrite in your voice (current behavior)"));
    const QList<ContextToggle *> toggles = row()->findChildren<ContextToggle *>();
    QStringList tips;
    for (ContextToggle *toggle : toggles)
        tips.append(toggle->toolTip());
    EXPECT_EQ(tips, (QStringList {"Include selection", "Include clipboard", "Include screen (OCR)"}));
    // Left to right: mode, persona, (cards), the toggles at the right edge.
    EXPECT_LT(row()->rewriteModeControl()->x(), row()->personaControl()->x());
    // The toggles are pushed to the far side rather than packed beside the persona control: the
    // first one starts more than 50 px past it.
    EXPECT_GT(toggles.first()->x(), row()->personaControl()->geometry().right() + 50);
    // right() is inclusive, so this is a 16 px right margin; in a row 320 wide, the last toggle's
    // right() must be 303.
    EXPECT_EQ(toggles.last()->geometry().right(), row()->width() - 16 - 1);

    // Choosing two of three cards makes the cards control appear right of the persona control, and
    // the persona tooltip becomes the chosen persona's name.
    withCards(3, {"c1", "c2"});
    ASSERT_TRUE(row()->knowledgeCardsControl());
    EXPECT_TRUE(row()->knowledgeCardsControl()->isVisible());
    EXPECT_GT(row()->knowledgeCardsControl()->x(), row()->personaControl()->x());
    EXPECT_EQ(row()->personaControl()->toolTip(), QStringLiteral("Ada Lovelace"));
    viewModel->setRewriteMode(DictationRewriteMode::clarify);
    EXPECT_EQ(row()->rewriteModeControl()->toolTip(),
              QStringLiteral("Clarify: Remove filler words and improve clarity"));
}

// Two chosen cards show the count "2" on a purple fill; none chosen shows the word "Cards" on a
// fill that is not purple.
TEST_F(ExpandedControlsTest, TheCardPillCountsTheChosenCardsInPurple)
{
    struct Case
    {
        QSet<QString> selected;
        QString label;
        bool purple;
    };
    for (const Case &c : {Case {{"c1", "c3"}, "2", true}, Case {{}, "Cards", false}}) {
        SCOPED_TRACE(c.label.toStdString());
        withCards(3, c.selected);
        QAbstractButton *pill = row()->knowledgeCardsControl();
        ASSERT_TRUE(pill);
        EXPECT_EQ(row()->knowledgeCardsLabel(), c.label);
        const QImage image = pill->grab().toImage();
        // The pill's fill, left of its symbol.
        const QColor fill = image.pixelColor(int(3 * image.devicePixelRatio()), image.height() / 2);
        // Purple means blue beats green by more than 4 and red beats green; for example, (120, 80,
        // 200) passes and (90, 90, 90) fails.
        const bool purple = fill.blue() > fill.green() + 4 && fill.red() > fill.green();
        EXPECT_EQ(purple, c.purple) << qPrintable(fill.name(QColor::HexArgb));
    }
}

// The four modes are listed with a separator between each pair, and Polish starts checked.
// Choosing a mode stores it, closes the list and shows one toast.
TEST_F(ExpandedControlsTest, TheModeListChoosesAndCloses)
{
    open(row()->rewriteModeControl());
    EXPECT_EQ(contents(popover()),
              (QStringList {"mode:transcription_only", "-", "mode:cleanup", "-", "mode:clarify", "-", "mode:polish"}));
    EXPECT_GE(popover()->width(), 180);
    EXPECT_TRUE(isChecked("mode:polish"));
    choose("mode:cleanup");
    EXPECT_EQ(viewModel->selectedRewriteMode(), DictationRewriteMode::cleanup);
    EXPECT_EQ(row()->openPopover(), Popover::none);
    EXPECT_EQ(toasts.shown.size(), 1) << "saved for the target";

    open(row()->rewriteModeControl());
    EXPECT_TRUE(isChecked("mode:cleanup"));
    EXPECT_FALSE(isChecked("mode:polish"));
    // A second tap on its control closes it.
    QTest::mouseClick(row()->rewriteModeControl(), Qt::LeftButton);
    EXPECT_EQ(row()->openPopover(), Popover::none);
}

// Before any persona loads, the list holds only a "note" row. Separators fall only between rows
// with different identifiers, so the two p2 rows sit together, followed by a separator and the
// managePersonas link.
TEST_F(ExpandedControlsTest, ThePersonaListShowsLoadingThenPersonasAndLink)
{
    open(row()->personaControl());
    EXPECT_EQ(contents(popover()), QStringList {"note"});
    EXPECT_GE(popover()->width(), 200);

    // Two personas share the last one's identifier: no separator under either.
    viewModel->setPersonas({persona("p1", "Ada Lovelace"), persona("p2", "Bob"), persona("p2", "Bob again")});
    EXPECT_EQ(contents(popover()),
              (QStringList {"persona:p1", "-", "persona:p2", "persona:p2", "-", "managePersonas"}));
    choose("persona:p1");
    ASSERT_TRUE(viewModel->selectedPersona().has_value());
    EXPECT_EQ(viewModel->selectedPersona()->personaId, QStringLiteral("p1"));
    EXPECT_EQ(row()->openPopover(), Popover::none);
    EXPECT_EQ(toasts.shown.size(), 1);
    open(row()->personaControl());
    EXPECT_TRUE(isChecked("persona:p1"));
    EXPECT_FALSE(isChecked("persona:p2"));
    ASSERT_TRUE(item("persona:p1")->findChild<PersonaAvatar *>());
    // The avatar inside each persona row is 24 px wide.
    EXPECT_EQ(item("persona:p1")->findChild<PersonaAvatar *>()->width(), 24);
}

// Card rows toggle: c2 starts chosen, so clicking c1 adds it and clicking c2 removes it, leaving
// {"c1"}. Unlike the other lists, this one stays open and updates its checks and the pill's count
// in place.
TEST_F(ExpandedControlsTest, ChoosingCardsKeepsTheirListOpen)
{
    withCards(3, {"c2"});
    open(row()->knowledgeCardsControl());
    EXPECT_EQ(contents(popover()), (QStringList {"card:c1", "-", "card:c2", "-", "card:c3", "-", "editCards"}));
    EXPECT_TRUE(isChecked("card:c2"));
    choose("card:c1");
    choose("card:c2");
    settle();
    EXPECT_EQ(viewModel->selectedKnowledgeCardIds(), QSet<QString> {"c1"});
    EXPECT_EQ(row()->openPopover(), Popover::knowledgeCards);
    EXPECT_TRUE(isChecked("card:c1"));
    EXPECT_FALSE(isChecked("card:c2"));
    EXPECT_EQ(row()->knowledgeCardsLabel(), QStringLiteral("1"));
}

TEST_F(ExpandedControlsTest, APressElsewhereOrACollapseClosesTheList)
{
    withCards(2, {});
    open(row()->knowledgeCardsControl());
    EXPECT_TRUE(pointerWatch.isArmed());
    const qreal ratio = popover()->devicePixelRatioF();
    // The pointer watch reports presses in device pixels, so logical points are scaled and
    // rounded; at a ratio of 1.5, (101, 50) becomes (152, 75).
    const auto devicePoint
        = [ratio](QPoint point) { return QPoint(qRound(point.x() * ratio), qRound(point.y() * ratio)); };
    // On the list itself and on its control: open still.
    pointerWatch.press(devicePoint(popover()->frameGeometry().center()));
    QWidget *control = row()->knowledgeCardsControl();
    pointerWatch.press(devicePoint(control->mapToGlobal(control->rect().center())));
    EXPECT_EQ(row()->openPopover(), Popover::knowledgeCards);
    // Elsewhere: closed, and the watch disarmed.
    pointerWatch.press(devicePoint(popover()->frameGeometry().bottomRight() + QPoint(40, 40)));
    EXPECT_EQ(row()->openPopover(), Popover::none);
    EXPECT_FALSE(pointerWatch.isArmed());

    open(row()->rewriteModeControl());
    // Held in a QPointer because the collapse may delete the list together with the row; either
    // deleted or hidden passes.
    QPointer<HudPopover> list = popover();
    viewModel->toggleExpanded();
    EXPECT_EQ(row(), nullptr);
    EXPECT_TRUE(!list || !list->isVisible());
    EXPECT_FALSE(pointerWatch.isArmed());
}

// Each appearance of the row makes exactly one persona load attempt. After the first has landed, a
// collapse and re-expand must add one more, no extra, and the new row opens with no list, even
// though one was open before.
TEST_F(ExpandedControlsTest, EachAppearanceLoadsThePersonasOnceAndStartsClosed)
{
    EXPECT_TRUE(waitUntil([&] { return personaLoads >= 1; }, 5s));
    settle();
    const int afterFirst = personaLoads;
    open(row()->rewriteModeControl());
    viewModel->toggleExpanded();
    viewModel->toggleExpanded();
    ASSERT_TRUE(row());
    EXPECT_EQ(row()->openPopover(), Popover::none);
    EXPECT_TRUE(waitUntil([&] { return personaLoads == afterFirst + 1; }, 5s));
    settle();
    EXPECT_EQ(personaLoads, afterFirst + 1);
}

TEST_F(ExpandedControlsTest, TogglesFlipThisDictationOnly)
{
    // value_or(QByteArray()) lets a missing key compare equal to an empty array both before and
    // after.
    const QByteArray savedBefore = rig.defaults.value(AppConfigStore::perAppConfigsKey).value_or(QByteArray());
    const QList<ContextToggle *> toggles = row()->findChildren<ContextToggle *>();
    ASSERT_EQ(toggles.size(), 3);
    const QList<std::function<bool()>> flags = {[this] { return viewModel->sessionIncludeSelection(); },
                                                [this] { return viewModel->sessionIncludeClipboard(); },
                                                [this] { return viewModel->sessionIncludeScreenOCR(); }};
    // Each toggle is clicked twice, so both directions are checked and the flag ends where it
    // began. No toast and unchanged per-app configuration bytes show that the change stays with
    // this dictation.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(toggles.at(i)->icon().toStdString());
        const bool before = flags.at(i)();
        EXPECT_EQ(toggles.at(i)->isOn(), before);
        QTest::mouseClick(toggles.at(i), Qt::LeftButton);
        EXPECT_EQ(flags.at(i)(), !before);
        EXPECT_EQ(toggles.at(i)->isOn(), !before);
        QTest::mouseClick(toggles.at(i), Qt::LeftButton);
        EXPECT_EQ(flags.at(i)(), before);
    }
    EXPECT_TRUE(toasts.shown.isEmpty());
    EXPECT_EQ(rig.defaults.value(AppConfigStore::perAppConfigsKey).value_or(QByteArray()), savedBefore);
}

// FRONTEND_HOST is set for each case only. An http or https host gives that host plus "/personas"
// or "/knowledge"; a file URL, a javascript URL or a scheme with no host opens nothing, and the
// list closes either way.
TEST_F(ExpandedControlsTest, LinksOpenOnlyWebPages)
{
    struct Case
    {
        const char *host;
        const char *link;
        std::optional<QString> opened;
    };
    const QList<Case> cases = {
        {"https://front.example.test", "managePersonas", QStringLiteral("https://front.example.test/personas")},
        {"http://127.0.0.1:8080", "editCards", QStringLiteral("http://127.0.0.1:8080/knowledge")},
        {"file:///etc", "managePersonas", std::nullopt},
        {"javascript:alert(1)//", "editCards", std::nullopt},
        {"https://", "managePersonas", std::nullopt},
    };
    withCards(1, {});
    viewModel->setPersonas({persona("p1", "Ada Lovelace")});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host);
        ScopedEnvironment host {"FRONTEND_HOST", c.host};
        rig.opener.opened.clear();
        open(QString::fromLatin1(c.link) == u"editCards" ? row()->knowledgeCardsControl() : row()->personaControl());
        choose(QString::fromLatin1(c.link));
        EXPECT_EQ(row()->openPopover(), Popover::none);
        if (c.opened) {
            ASSERT_EQ(rig.opener.opened.size(), 1);
            EXPECT_EQ(rig.opener.opened.first().toString(), *c.opened);
        } else {
            EXPECT_TRUE(rig.opener.opened.isEmpty()) << qPrintable(rig.opener.opened.value(0).toString());
        }
    }
}

// Initials are the first characters of the first two words, uppercased. A single word gives its
// first two characters, a one-character name gives one, and an empty name gives none; for example,
// "Mary Ann Smith" gives "MA" and "Bob" gives "BO".
TEST(PersonaAvatarTest, InitialsAndAStableHue)
{
    struct Case
    {
        QString name;
        QString initials;
    };
    const QList<Case> cases = {
        {"Mary Ann Smith", "MA"},
        {"Bob", "BO"},
        {"  ada   lovelace  ", "AL"},
        {"", ""},
        {"X", "X"},
        {"élan vital", "ÉV"},
        // A letter with its combining accent and a flag are one character each.
        {QStringLiteral("e\u0301mile zola"), QStringLiteral("E\u0301Z")},
        {QStringLiteral("\U0001F1EB\U0001F1F7rance"), QStringLiteral("\U0001F1EB\U0001F1F7R")},
        // Only U+0020 splits.
        {QStringLiteral("ann\u00A0lee"), "AN"},
        {QStringLiteral("ann\tlee"), "AN"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(PersonaAvatar::initials(c.name), c.initials) << qPrintable(c.name);

    // FNV-1a 64 of the UTF-8: a published test vector, so the colour is the same in every run.
    EXPECT_EQ(quint64(PersonaAvatar::hash(QStringLiteral("a"))), 0xaf63dc4c8601ec8cULL);
    // The empty string mixes in no bytes, so its hash is the FNV-1a 64 offset basis itself.
    EXPECT_EQ(quint64(PersonaAvatar::hash(QString())), 0xcbf29ce484222325ULL);
    // The colour depends only on the identifier, so the same identifier repeats its colour and a
    // neighbouring one differs, while saturation 0.6 and value 0.8 stay fixed and only the hue
    // varies.
    const QColor first = PersonaAvatar::color(QStringLiteral("persona-42"));
    EXPECT_EQ(PersonaAvatar::color(QStringLiteral("persona-42")), first);
    EXPECT_NE(PersonaAvatar::color(QStringLiteral("persona-43")), first);
    EXPECT_NEAR(first.hsvSaturationF(), 0.6, 0.01);
    EXPECT_NEAR(first.valueF(), 0.8, 0.01);
}

// Uses a window built without a keyboard hook or input region. Once the animation lands, the panel
// must be at least expandedSize tall and tall enough for card height plus margin plus
// bottomMargin, and the row's bottom must lie inside the card.
TEST(ExpandedPanelTest, ThePanelGrowsToFitTheRow)
{
    HudRig rig;
    DictationHUDWindowServices services;
    services.viewModel = rig.dependencies();
    services.actions = rig.actions();
    DictationHUDWindow window(services);
    window.showFor(editor);
    window.viewModel().startDictation();
    window.viewModel().toggleExpanded();
    ASSERT_TRUE(window.currentView()->expandedControls());
    ASSERT_TRUE(waitUntil([&] { return window.panel()->geometry() == window.targetFrame(); }, 5s));
    const int needed = window.currentView()->cardHeight() + DictationHUDView::margin + DictationHUDWindow::bottomMargin;
    EXPECT_GE(window.panel()->height(), DictationHUDWindow::expandedSize.height());
    EXPECT_GE(window.panel()->height(), needed);
    ExpandedControlsView *row = window.currentView()->expandedControls();
    const QRect rowInCard(row->mapTo(window.currentView()->card(), QPoint(0, 0)), row->size());
    EXPECT_LE(rowInCard.bottom(), window.currentView()->card()->height() - 1);
    window.viewModel().toggleExpanded();
    EXPECT_EQ(window.currentView()->expandedControls(), nullptr);
}

// Screen readers hear the switches as check boxes with their state, and the lists' current
// choices as selected items (cards as check boxes), as Qt's own widgets tell them.
TEST_F(ExpandedControlsTest, SwitchesAndChoicesAreToldToScreenReaders)
{
    // Each switch is found by its spoken name, not its object name, and clicked twice, so both the
    // checked and unchecked states must be reported after each click.
    const auto accessible = [](QObject *object) { return QAccessible::queryAccessibleInterface(object); };
    const QList<std::pair<QString, std::function<bool()>>> switches
        = {{"Include selection", [this] { return viewModel->sessionIncludeSelection(); }},
           {"Include clipboard", [this] { return viewModel->sessionIncludeClipboard(); }},
           {"Include screen (OCR)", [this] { return viewModel->sessionIncludeScreenOCR(); }}};
    for (const auto &[name, flag] : switches) {
        SCOPED_TRACE(name.toStdString());
        ContextToggle *toggle = nullptr;
        for (ContextToggle *candidate : row()->findChildren<ContextToggle *>()) {
            if (accessible(candidate)->text(QAccessible::Name) == name)
                toggle = candidate;
        }
        ASSERT_TRUE(toggle);
        QAccessibleInterface *told = accessible(toggle);
        EXPECT_EQ(told->role(), QAccessible::CheckBox);
        EXPECT_TRUE(told->state().checkable);
        for (int click = 0; click < 2; ++click) {
            const bool before = flag();
            EXPECT_EQ(bool(told->state().checked), before);
            QTest::mouseClick(toggle, Qt::LeftButton);
            ASSERT_EQ(flag(), !before);
            EXPECT_EQ(bool(told->state().checked), !before);
        }
    }
    // A change from elsewhere is told too.
    viewModel->setSessionIncludeClipboard(true);
    // Setting the flag through the view model, not by a click, must also update the spoken checked
    // state.
    EXPECT_TRUE(accessible(row()->findChild<ContextToggle *>(QStringLiteral("clipboardToggle")))->state().checked);

    // Collects the named buttons of one role in the open list. Unnamed buttons are skipped, list
    // items must be selectable and check boxes checkable. Both name lists are sorted, so the
    // on-screen order does not matter.
    const auto toldRows = [&](QAccessible::Role role) {
        QStringList chosen;
        QStringList all;
        for (QAbstractButton *button : popover()->findChildren<QAbstractButton *>()) {
            if (button->objectName().isEmpty())
                continue;
            QAccessibleInterface *told = accessible(button);
            if (told->role() != role)
                continue;
            all.append(told->text(QAccessible::Name));
            const QAccessible::State state = told->state();
            const bool list = role == QAccessible::ListItem;
            EXPECT_TRUE(list ? state.selectable : state.checkable) << button->objectName().toStdString();
            if (list ? state.selected : state.checked)
                chosen.append(told->text(QAccessible::Name));
        }
        all.sort();
        chosen.sort();
        return std::pair {all, chosen};
    };
    open(row()->rewriteModeControl());
    EXPECT_EQ(toldRows(QAccessible::ListItem),
              std::pair(QStringList {"Clarify", "Cleanup", "Polish", "Transcription Only"}, QStringList {"Polish"}));
    QAccessibleInterface *clarify = accessible(item("mode:clarify"));
    ASSERT_TRUE(clarify->actionInterface());
    EXPECT_TRUE(clarify->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
    // Pressing through the accessibility action chooses Clarify just as a click does and closes
    // the list, so it is opened again before the next check.
    clarify->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(viewModel->selectedRewriteMode(), DictationRewriteMode::clarify);
    open(row()->rewriteModeControl());
    EXPECT_EQ(toldRows(QAccessible::ListItem).second, QStringList {"Clarify"});
    // Closed here so that the cards control opens a fresh list rather than closing one.
    row()->closePopover();

    withCards(2, {"c2"});
    open(row()->knowledgeCardsControl());
    EXPECT_EQ(toldRows(QAccessible::CheckBox), std::pair(QStringList {"Card c1", "Card c2"}, QStringList {"Card c2"}));
    // The editCards link is a plain button, so toldRows(CheckBox) leaves it out of the card rows.
    EXPECT_EQ(accessible(item("editCards"))->role(), QAccessible::Button);
}

// What a screen reader names: the cards control by what it is, whatever number it shows, and
// each list's window by the words the HUD shows for it, never an object's name.
TEST_F(ExpandedControlsTest, ControlsAndListsHaveSpokenNames)
{
    const auto name
        = [](QObject *object) { return QAccessible::queryAccessibleInterface(object)->text(QAccessible::Name); };
    // With no card chosen, the spoken name is just "Knowledge Cards", not the pill's "Cards"; with
    // one chosen, the pill shows "1" and the name becomes "Knowledge Cards: 1 chosen".
    withCards(2, {});
    EXPECT_EQ(name(row()->knowledgeCardsControl()), QStringLiteral("Knowledge Cards"));
    withCards(2, {"c2"});
    EXPECT_EQ(row()->knowledgeCardsLabel(), QStringLiteral("1"));
    EXPECT_EQ(name(row()->knowledgeCardsControl()), QStringLiteral("Knowledge Cards: 1 chosen"));

    const QList<std::pair<QAbstractButton *, QString>> lists = {{row()->rewriteModeControl(), "Rewrite Mode"},
                                                                {row()->personaControl(), "Persona"},
                                                                {row()->knowledgeCardsControl(), "Knowledge Cards"}};
    // Each list's window title and spoken name must both be the HUD's words for it. closePopover()
    // between lists keeps every open() starting from a closed state.
    for (const auto &[control, title] : lists) {
        SCOPED_TRACE(title.toStdString());
        open(control);
        ASSERT_TRUE(popover());
        EXPECT_EQ(popover()->windowTitle(), title);
        EXPECT_EQ(name(popover()), title);
        row()->closePopover();
    }
}
