#pragma once
// ZuFont: a font described by face, point size, style bits, weight and colour (the colour is
// what rich-text controls show it in). The library's default font is one
// (ZuSystemInfo::getDefaultFont). Its handle is the library's own description of the font, which
// the window layer reads when it draws; no graphics library is needed to make one. An object is
// used by one thread at a time.

#include "ZuString.h"
#include "ZuTypes.h"

// What a font's handle points to.
struct ZuFontDescription {
    ZuString face;
    unsigned long points = 0;
    unsigned long style = 0;
    unsigned long weight = 400;
    unsigned long color = 0;
};

class ZuFont {
public:
    // Style bits.
    enum { STYLE_ITALIC = 1, STYLE_UNDERLINE = 2, STYLE_STRIKEOUT = 4 };

    ZuFont() = default;
    // Creates (see create).
    ZuFont(const char* name, unsigned long points, unsigned long style, unsigned long weight,
           unsigned long color);
    // Duplicates: a new font of the same description.
    ZuFont(const ZuFont& other);
    ZuFont& operator=(const ZuFont& other);
    ~ZuFont();

    // Replaces the font: trueHeight = the pixel height of points on the screen
    // (points * dpi / 72 rounded, ZuSystem::getScreenDpi), name cut to 31 bytes at a character
    // boundary.
    void create(const char* name, unsigned long points, unsigned long style, unsigned long weight,
                unsigned long color);
    void duplicate(const ZuFont& other);
    // Drops the font: colour, height, trueHeight and style 0, weight 400 (the name stays).
    void close();

    const char* getName() const { return name; }
    unsigned long& getColor() { return color; }
    unsigned long getColor() const { return color; }
    unsigned long getHeight() const { return height; }
    unsigned long getTrueHeight() const { return trueHeight; }
    unsigned long getStyle() const { return style; }
    unsigned long getWeight() const { return weight; }
    // The font's description (null without a font), valid until the font is closed.
    operator ZuFontHandle() const { return font; }

    // The library's default font (g_systemInfo's), made at start-up.
    static const ZuFont& getDefaultFont();

private:
    ZuString name;
    unsigned long color = 0;
    unsigned long height = 0;
    unsigned long trueHeight = 0;
    unsigned long style = 0;
    unsigned long weight = 400;
    ZuFontDescription* font = nullptr;
};
