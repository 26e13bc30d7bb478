// Fuzz target: image files read by ZuBitmap (gdk-pixbuf decodes them; the bitmap's own reader
// walks the GIF blocks for palette, transparent colour and frame delays).
//
// Input: the bytes of an image file. The invariants: loading either fails with a
// ZuBitmapException or gives an image with a size and at least one frame; every frame can be
// selected and read; a palette, when there is one, has at most 256 entries.

#include "gui/ZuBitmap.h"

#include "ZuException.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    ZuBitmap bitmap;
    try {
        bitmap.load(data, static_cast<unsigned long>(size), "fuzz");
    } catch (const ZuBitmapException&) {
        return 0;
    }
    if (bitmap.getWidth() == 0 || bitmap.getHeight() == 0 || bitmap.getFrameCount() == 0)
        std::abort();
    for (unsigned long i = 0; i < bitmap.getFrameCount(); ++i) {
        bitmap.setFrame(i);
        if (bitmap.getFrameIdx() != i)
            std::abort();
        bitmap.getPixel(bitmap.getWidth() - 1, bitmap.getHeight() - 1);
        bitmap.getFrameDelay();
    }
    try {
        ZuPalette palette;
        bitmap.getPalette(palette);
        if (palette.getColorCount() > 256)
            std::abort();
    } catch (const ZuBitmapException&) {
    }
    bitmap.getBitmapHandle();
    return 0;
}
