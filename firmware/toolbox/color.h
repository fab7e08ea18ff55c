// Colour conversion. Pure functions: any thread, any context.
#pragma once

#include <cstdint>

// 8-bit channels in memory order b, g, r, a.
struct Color {
    uint8_t b;
    uint8_t g;
    uint8_t r;
    uint8_t a;
};

// Hue 0-255 covers the full circle; saturation and value 0-255.
struct ColorHsv {
    uint8_t h;
    uint8_t s;
    uint8_t v;
    uint8_t a;
};

// Integer HSV to RGB; alpha is copied.
Color color_hsv_to_rgb(ColorHsv hsv);
