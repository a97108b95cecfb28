// The level meter's bars, their spring, and the adaptive colours.
#include "hud/AdaptiveColors.h"
#include "hud/WaveformIndicator.h"

#include "HudTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace quill;
using namespace quill::test;

namespace {

TEST(WaveformIndicatorTest, BarHeightsFollowTheLevelWithinTheirBounds)
{
    struct Row
    {
        float level;
        QList<double> variations;
        int index;
        double expected;
    };
    // 0.5^0.4 is about 0.758, so this is about 0.758 * 23.8 + 4.2, which is 22.24.
    const double half = std::pow(0.5, 0.4) * 28 * 0.85 + 4.2;
    const QList<Row> rows = {
        {0.02f, {1.4, 1.4}, 0, 4.2}, // below the floor: silence
        {0.0f, {}, 3, 4.2},
        {0.03f, {1.0}, 0, std::pow(double(0.03f), 0.4) * 28 * 0.85 + 4.2}, // the floor itself counts
        {1.0f, {1.4}, 0, 28}, // limited to the height
        {1.0f, {1.0}, 0, 28},
        {0.5f, {1.0}, 0, half}, // about 22.2
        {0.5f, {1.0}, 5, half}, // beyond the variations: factor 1
        {0.5f, {0.6, 1.0}, 0, std::pow(0.5, 0.4) * 0.6 * 28 * 0.85 + 4.2},
        {-1.0f, {1.0}, 0, 4.2},
        {50.0f, {1.4}, 0, 28},
    };
    for (const Row &row : rows)
        EXPECT_NEAR(WaveformIndicator::barHeight(row.level, row.variations, row.index, 28), row.expected, 1e-9)
            << row.level << " " << row.index;
    // Checks the expected formula itself against a hand-worked number, so a mistake shared by the
    // rule and the test would still show.
    EXPECT_NEAR(half, 22.2, 0.05);
}

TEST(WaveformIndicatorTest, RefillsOnAppearanceAndOnEachLevelChange)
{
    WaveformIndicator meter(15);
    int draws = 0;
    // The source cycles 0, 0.25, 0.5, 0.75, 1.0, so across 15 draws both ends of its range are
    // used, and the range check below covers the extremes.
    meter.setRandomSource([&] { return (draws++ % 5) / 4.0; });
    EXPECT_TRUE(meter.variations().isEmpty());
    meter.resize(200, 28);
    meter.show();
    // Showing draws one factor per bar, so the count of draws tracks how many refills have
    // happened.
    ASSERT_EQ(meter.variations().size(), 15);
    EXPECT_EQ(draws, 15);
    for (double factor : meter.variations()) {
        EXPECT_GE(factor, 0.6);
        EXPECT_LE(factor, 1.4);
    }
    meter.setAudioLevel(0.4f);
    // A changed level redraws all 15 factors; an equal level draws none.
    EXPECT_EQ(draws, 30);
    meter.setAudioLevel(0.4f); // the same level is no change
    EXPECT_EQ(draws, 30);
    meter.setAudioLevel(0.5f);
    EXPECT_EQ(draws, 45);

    // With no bars, neither showing nor a level change creates variations.
    WaveformIndicator empty(0);
    empty.show();
    empty.setAudioLevel(0.7f);
    EXPECT_TRUE(empty.variations().isEmpty());
}

TEST(WaveformIndicatorTest, BarsSpringToTheirHeightsAndStop)
{
    WaveformIndicator meter(3);
    // A constant source gives every bar the same factor, so all bars share one target.
    meter.setRandomSource([] { return 0.5; });
    meter.resize(40, 28);
    meter.show();
    // Before any level arrives, every bar rests at the 4.2 floor.
    for (double height : meter.displayedHeights())
        EXPECT_NEAR(height, 4.2, 1e-9);
    meter.setAudioLevel(1.0f);
    EXPECT_TRUE(meter.isAnimating());
    // The spring animates on a timer, so this polls for up to 3 s until it stops; it must then
    // rest exactly on the target.
    ASSERT_TRUE(waitUntil([&] { return !meter.isAnimating(); }, std::chrono::seconds(3)));
    for (double height : meter.displayedHeights())
        EXPECT_NEAR(height, 28, 1e-9);

    // One step moves towards the target; a settled spring stays put.
    const auto moved = WaveformIndicator::springStep({4.2, 0}, 28, 0.016);
    EXPECT_GT(moved.position, 4.2);
    EXPECT_LT(moved.position, 28);
    // A bar already at its target with no velocity comes out unchanged, so the animation can stop.
    const auto settled = WaveformIndicator::springStep({28, 0}, 28, 0.016);
    EXPECT_EQ(settled.position, 28);
    EXPECT_EQ(settled.velocity, 0);
    EXPECT_TRUE(WaveformIndicator::isSettled(settled, 28));
}

TEST(AdaptiveColorsTest, DarkTakesTheSystemColourLightTheComponents)
{
    EXPECT_FALSE(isDarkAppearance(lightPalette()));
    EXPECT_TRUE(isDarkAppearance(darkPalette()));
    const QColor system(1, 2, 3);
    // Dark takes the system colour as given; light builds the colour from the RGB components,
    // fully opaque.
    EXPECT_EQ(adaptiveColor(true, system, 0.5, 0, 0.7), system);
    EXPECT_EQ(adaptiveColor(false, system, 0.5, 0, 0.7), QColor::fromRgbF(0.5f, 0, 0.7f, 1));
    const QList<std::pair<QColor, QColor>> light = {
        {adaptivePurple(lightPalette()), QColor::fromRgbF(0.5f, 0, 0.7f)},
        {adaptiveGreen(lightPalette()), QColor::fromRgbF(0, 0.4f, 0)},
        {adaptiveCyan(lightPalette()), QColor::fromRgbF(0, 0.35f, 0.55f)},
    };
    for (const auto &[actual, expected] : light)
        EXPECT_EQ(actual, expected);
    // On the dark palette each colour must be lighter than 100 on the 0–255 scale, so it stands
    // out against the dark window.
    for (const QColor &dark :
         {adaptivePurple(darkPalette()), adaptiveGreen(darkPalette()), adaptiveCyan(darkPalette())})
        EXPECT_GT(dark.lightness(), 100);
}

} // namespace
