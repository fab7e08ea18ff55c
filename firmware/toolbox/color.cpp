/*
 * Converts hue, saturation and value to RGB in integer arithmetic, copying alpha through. Zero
 * saturation returns grey at once; otherwise the hue picks a region in which one channel holds v,
 * one the floor p, and one moves between them as t (rising) or q (falling).
 */
#include "toolbox/color.h"

Color color_hsv_to_rgb(ColorHsv hsv) {
    Color rgb{};
    rgb.a = hsv.a;
    if (hsv.s == 0) {
        rgb.r = rgb.g = rgb.b = hsv.v;
        return rgb;
    }
    // The circle is six regions of 43 hue steps; remainder scales the position within one to 0-255.
    const unsigned v = hsv.v;
    const unsigned s = hsv.s;
    const unsigned region = hsv.h / 43u;
    // Hue 60 with s and v at 255 is region 1, remainder 17 * 6 = 102, giving p = 0, q = 153 and
    // the colour (153, 255, 0).
    const unsigned remainder = (hsv.h - region * 43u) * 6u;
    const auto p = static_cast<uint8_t>((v * (255u - s)) >> 8);
    const auto q = static_cast<uint8_t>((v * (255u - ((s * remainder) >> 8))) >> 8);
    const auto t = static_cast<uint8_t>((v * (255u - ((s * (255u - remainder)) >> 8))) >> 8);
    const auto value = static_cast<uint8_t>(v);
    switch (region) {
        case 0:
            rgb.r = value;
            rgb.g = t;
            rgb.b = p;
            break;
        case 1:
            rgb.r = q;
            rgb.g = value;
            rgb.b = p;
            break;
        case 2:
            rgb.r = p;
            rgb.g = value;
            rgb.b = t;
            break;
        case 3:
            rgb.r = p;
            rgb.g = q;
            rgb.b = value;
            break;
        case 4:
            rgb.r = t;
            rgb.g = p;
            rgb.b = value;
            break;
        default:
            rgb.r = value;
            rgb.g = p;
            rgb.b = q;
            break;
    }
    return rgb;
}
