/*
 * Builds a font as a heap-allocated description plus a set of fields that mirror it. Construction,
 * copying and assignment all end in create(), which first drops the old font through close(), so
 * an object owns at most one description.
 */
#include "ZuFont.h"

#include "OsText.h"
#include "ZuSystem.h"
#include "ZuSystemInfo.h"

#include <cstring>

ZuFont::ZuFont(const char* fontName, unsigned long points, unsigned long fontStyle,
               unsigned long fontWeight, unsigned long fontColor)
{
    create(fontName, points, fontStyle, fontWeight, fontColor);
}

ZuFont::ZuFont(const ZuFont& other)
{
    duplicate(other);
}

ZuFont& ZuFont::operator=(const ZuFont& other)
{
    // duplicate() closes this font before it looks at other, so self-assignment would lose the
    // font.
    if (this != &other)
        duplicate(other);
    return *this;
}

ZuFont::~ZuFont()
{
    close();
}

// A null name counts as empty. Adding 36, half of 72, rounds the division to nearest: 11 points at
// 96 dpi give (1056 + 36) / 72 = 15.
void ZuFont::create(const char* fontName, unsigned long points, unsigned long fontStyle,
                    unsigned long fontWeight, unsigned long fontColor)
{
    close();
    const char* text = fontName != nullptr ? fontName : "";
    ZuString face(text, static_cast<ZuULong>(os::utf8Prefix(text, std::strlen(text), 31)));
    font = new ZuFontDescription{face, points, fontStyle, fontWeight, fontColor};
    name = face;
    color = fontColor;
    style = fontStyle;
    weight = fontWeight;
    height = points;
    // The pixel height of the points on this screen, rounded as MulDiv rounds.
    trueHeight = (points * static_cast<unsigned long>(ZuSystem::getScreenDpi()) + 36) / 72;
}

// Passes the point height, not trueHeight, so the pixel height is worked out afresh. The colour
// comes from the field, so a change made through getColor() carries over.
void ZuFont::duplicate(const ZuFont& other)
{
    close();
    if (other.font != nullptr)
        create(other.name, other.height, other.style, other.weight, other.color);
}

void ZuFont::close()
{
    if (font == nullptr)
        return;
    delete font;
    font = nullptr;
    color = 0;
    height = 0;
    trueHeight = 0;
    style = 0;
    weight = 400;
}

const ZuFont& ZuFont::getDefaultFont()
{
    return g_systemInfo.getDefaultFont();
}
