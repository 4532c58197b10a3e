// The nine anchor points of a rectangle, one table for every module that places a point on a
// rectangle by name: the web clicks' `ANCHOR_MAP` and the image matches' `Image.ANCHOR_POINTS`.
// Each point is a pair of fractions of the width and of the height, measured from the top-left
// corner; each module presents them as its own table's numbers (whole numbers and 0.5 for the
// web, floats for the image).
#pragma once

#include <array>

namespace kit::anchors {

// A fraction in halves: 0 (the left or top edge), 1 (the middle) or 2 (the right or bottom edge),
// so a module can tell the whole numbers from the half without comparing floats.
struct Anchor {
    const char* name;
    int x_halves;
    int y_halves;
};

inline constexpr std::array<Anchor, 9> table = {{
    {"topLeft", 0, 0},
    {"topCenter", 1, 0},
    {"topRight", 2, 0},
    {"middleLeft", 0, 1},
    {"middleCenter", 1, 1},
    {"middleRight", 2, 1},
    {"bottomLeft", 0, 2},
    {"bottomCenter", 1, 2},
    {"bottomRight", 2, 2},
}};

inline constexpr double fraction(int halves) { return halves / 2.0; }

}  // namespace kit::anchors
