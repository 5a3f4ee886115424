/*
 * Tests how pad input becomes the program's button word. pad_buttons gives each PadReading input
 * one bit and turns stick deflection beyond half way into d-pad bits. stick_value scales SDL's
 * integer axis to the range −1 to 1. Gamepads is started once; after virtual pads change, a drain
 * call updates the number of connected pads and the ORed bits of all of them.
 */
#include <gtest/gtest.h>

#include "app/gamepad.hpp"
#include "virtual_pad.hpp"

namespace km::app {
namespace {

using testing::VirtualPad;

TEST(PadButtons, EachInputGivesItsButton) {
    struct Case {
        // A member pointer lets one loop set each input of a fresh reading in turn.
        bool PadReading::*input;
        int bit;
    };
    const Case cases[] = {
        {&PadReading::east, 0},           {&PadReading::south, 1},
        {&PadReading::back, 2},           {&PadReading::start, 3},
        {&PadReading::dpad_right, 4},     {&PadReading::dpad_left, 5},
        {&PadReading::dpad_up, 6},        {&PadReading::dpad_down, 7},
        {&PadReading::right_shoulder, 8}, {&PadReading::left_shoulder, 9},
        {&PadReading::north, 10},         {&PadReading::west, 11},
    };
    for (const Case& c : cases) {
        PadReading pad;
        // Only the chosen input is set, so the word must be that one bit; north, for example, must
        // give 1u << 10 = 1024.
        pad.*c.input = true;
        EXPECT_EQ(pad_buttons(pad), 1u << c.bit) << "bit " << c.bit;
    }
}

TEST(PadButtons, TheStickCountsBeyondHalfWay) {
    struct Case {
        double x, y;
        std::uint16_t bits;
    };
    // Exactly ±0.5 gives no bit, so the half-way mark itself does not count. (1, 1) sets right and
    // up together: 16 + 64 = 80.
    const Case cases[] = {
        {0.5, 0, 0},      {-0.5, 0, 0},        {0, 0.5, 0},
        {0, -0.5, 0},     {0.5001, 0, 1 << 4}, {-0.5001, 0, 1 << 5},
        {0, 0.6, 1 << 6}, {0, -0.6, 1 << 7},   {1, 1, (1 << 4) | (1 << 6)},
    };
    for (const Case& c : cases) {
        PadReading pad;
        pad.stick_x = c.x;
        pad.stick_y = c.y;
        EXPECT_EQ(pad_buttons(pad), c.bits) << c.x << ", " << c.y;
    }
    // SDL's integer axis around the half-way mark, and its two ends.
    EXPECT_LT(stick_value(16383), 0.5);
    EXPECT_GT(stick_value(16384), 0.5);
    EXPECT_GT(stick_value(-16383), -0.5);
    EXPECT_LT(stick_value(-16384), -0.5);
    // Both ends map exactly to ±1, although SDL's range reaches one step further below zero.
    EXPECT_EQ(stick_value(32767), 1.0);
    EXPECT_EQ(stick_value(-32768), -1.0);
}

TEST(Gamepads, EveryConnectedPadCountsAndPadsComeAndGo) {
    auto pads = Gamepads::start();
    ASSERT_TRUE(pads) << pads.error().text;
    EXPECT_EQ(pads->connected(), 0u);

    VirtualPad first;
    VirtualPad second;
    pads->drain();
    EXPECT_EQ(pads->connected(), 2u);
    EXPECT_EQ(pads->buttons(), 0);

    // Positional buttons: right face → A, bottom → B, top → X, left → Y.
    first.button(SDL_CONTROLLER_BUTTON_B, true);
    second.button(SDL_CONTROLLER_BUTTON_Y, true);
    // This expects up (bit 6) for a negative SDL reading, while a positive stick_y gave up above,
    // so the sign is turned over between the two.
    second.axis(SDL_CONTROLLER_AXIS_LEFTY, -32768);  // pushed up
    pads->drain();
    // Bits of both pads are ORed: A from the first (1), X from the second's top face (1024) and up
    // (64), 1089 in all.
    EXPECT_EQ(pads->buttons(), (1 << 0) | (1 << 10) | (1 << 6));

    first.unplug();
    pads->drain();
    EXPECT_EQ(pads->connected(), 1u);
    // Unplugging removes the pad's bits as well as the pad.
    EXPECT_EQ(pads->buttons(), (1 << 10) | (1 << 6));

    second.axis(SDL_CONTROLLER_AXIS_LEFTY, 32767);
    second.axis(SDL_CONTROLLER_AXIS_LEFTX, -20000);
    second.button(SDL_CONTROLLER_BUTTON_Y, false);
    second.button(SDL_CONTROLLER_BUTTON_LEFTSHOULDER, true);
    pads->drain();
    // Stick down gives bit 7, −20000 is past half way left (bit 5), releasing Y clears bit 10 and
    // L gives bit 9: 128 + 32 + 512 = 672.
    EXPECT_EQ(pads->buttons(), (1 << 7) | (1 << 5) | (1 << 9));
}

}  // namespace
}  // namespace km::app
