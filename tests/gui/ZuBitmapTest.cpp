// Graphics: palettes, fonts, image lists and bitmaps (files, frames, colour keys, saving).

#include "gui/GuiTestSupport.h"
#include "gui/ZuBitmap.h"
#include "ZuException.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

// The process id keeps test programs running side by side from sharing a file. This builds the
// name without creating anything; the tests remove their files themselves.
std::string tempPath(const char* name)
{
    return "/tmp/zugui-" + std::to_string(getpid()) + "-" + name;
}

// The assertion leaves this helper, not the calling test, so a test goes on after a failed open
// and fails at its own checks.
void writeBytes(const std::string& path, const std::string& bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// A 1 x 1 GIF of two frames: the first shows palette entry 1 (green, transparent) for 10
// hundredths, the second entry 0 (red) for 20.
std::string twoFrameGif()
{
    // Each piece states its length because the bytes contain zeros, at which a plain C string
    // would end. The pieces are 13, 6, 8, 15, 8, 15 and 1 bytes long, 66 together. The
    // malformed-animation test edits fixed offsets, so a piece of another length would shift them.
    return std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00", 13)
        + std::string("\xFF\x00\x00\x00\xFF\x00", 6)
        + std::string("\x21\xF9\x04\x01\x0A\x00\x01\x00", 8)
        + std::string("\x2C\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x4C\x01\x00", 15)
        + std::string("\x21\xF9\x04\x00\x14\x00\x00\x00", 8)
        + std::string("\x2C\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00", 15)
        + std::string("\x3B", 1);
}

class ZuBitmapTest : public ::testing::Test {
protected:
    // Runs before each test; the static flag inside the helper makes the later calls do nothing.
    void SetUp() override { guitest::startHeadless(); }
};

TEST_F(ZuBitmapTest, PaletteLimits)
{
    struct Case {
        unsigned long count;
        unsigned long bpp;
        const char* error;
    };
    // The cases sit on both sides of the limits: 256 colours pass and 257 fail, a depth of 9
    // fails, and a palette of no colours is accepted. The error texts are compared literally,
    // spelling included.
    for (const Case& c : {Case{256, 8, nullptr}, Case{257, 8, "To many colors."},
                          Case{2, 9, "Invalid color deept."}, Case{0, 1, nullptr}}) {
        ZuPalette palette;
        try {
            palette.create(c.count, c.bpp);
            // Reached when create() did not throw, so a case that expects an error fails here.
            EXPECT_EQ(c.error, nullptr) << c.count;
            EXPECT_EQ(palette.getColorCount(), c.count);
        } catch (const ZuPaletteException& e) {
            ASSERT_NE(c.error, nullptr) << c.count;
            EXPECT_STREQ(e.getMessage(), c.error);
        }
    }
    ZuPalette palette;
    palette.create(4, 2);
    RGBQUAD blue;
    blue.rgbBlue = 200;
    // Index 3 is the last of the four entries; index 4 below is the first one out of range.
    palette.setColor(3, blue);
    RGBQUAD out;
    out.rgbReserved = 9;
    palette.getColor(3, out);
    EXPECT_EQ(out.rgbBlue, 200);
    EXPECT_EQ(out.rgbReserved, 9) << "the reserved byte is left alone";
    EXPECT_THROW(palette.getColor(4, out), ZuPaletteException);
    ZuPalette copy(palette);
    copy.getColor(3, out);
    EXPECT_EQ(out.rgbBlue, 200);
}

TEST_F(ZuBitmapTest, FontHeightFromPoints)
{
    ZuFont font("MS Sans Serif", 8, ZuFont::STYLE_ITALIC, 700, 0x123456);
    EXPECT_EQ(font.getHeight(), 8u);
    // 8 points * 96 / 72 is 10.67, which rounds to 11 pixels.
    EXPECT_EQ(font.getTrueHeight(), 11u) << "8 points on a 96 dpi screen";
    ZuFont copy(font);
    EXPECT_STREQ(copy.getName(), "MS Sans Serif");
    EXPECT_EQ(copy.getWeight(), 700u);
    EXPECT_NE(static_cast<HFONT>(copy), static_cast<HFONT>(font)) << "a copy is a font of its own";
    font.close();
    EXPECT_EQ(font.getWeight(), 400u);
    EXPECT_EQ(font.getHeight(), 0u);
    EXPECT_STREQ(font.getName(), "MS Sans Serif");
    std::string longName = std::string(30, 'a') + "\xC3\xA9";  // the 31st byte starts a character
    // The name has 32 bytes. A cut after byte 31 would keep half of the final two-byte character,
    // so the whole character goes and 30 letters remain.
    ZuFont cut(longName.c_str(), 10, 0, 400, 0);
    EXPECT_EQ(std::string(cut.getName()), std::string(30, 'a'));
}

TEST_F(ZuBitmapTest, ImageLists)
{
    HBITMAP icon = ZuBitmap::findIconResource(ZuBitmap::PROGRAM_ICON);
    ASSERT_NE(icon, nullptr);
    ZuImageList list;
    // A list takes no images until create() has given it a size.
    EXPECT_THROW(list.addImage(icon), ZuImageListException);
    list.create(16, 16, 4);
    list.addImage(icon);
    list.addImage(icon, RGB(255, 255, 255));
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(gdk_pixbuf_get_width(static_cast<GdkPixbuf*>(list.getImage(0))), 16);
    try {
        list.setImage(5, icon);
        FAIL() << "no exception";
    } catch (const ZuImageListException& e) {
        EXPECT_STREQ(e.getMessage(), "Cannot set image.");
        EXPECT_EQ(e.getId(), -3);
    }
    ZuImageList copy;
    // The assignment must give the copy its own contents, because the source is destroyed before
    // the copy is used.
    copy = list;
    list.destroy();
    EXPECT_EQ(copy.size(), 2u);
    copy.resize(8, 8, 3);
    EXPECT_EQ(copy.size(), 3u);
    EXPECT_THROW(copy.resize(0, 8, 1), ZuImageListException);
}

TEST_F(ZuBitmapTest, AnimatedGifFramesDelaysPaletteAndColorKey)
{
    std::string path = tempPath("two.gif");
    writeBytes(path, twoFrameGif());
    ZuBitmap bitmap(path.c_str());
    // The file goes right after loading, so the frame changes below must work from what the bitmap
    // holds in memory.
    std::remove(path.c_str());
    EXPECT_EQ(bitmap.getFrameCount(), 2u);
    // The file counts in hundredths of a second and the bitmap in milliseconds: 10 becomes 100
    // here, and 20 becomes 200 for the second frame.
    EXPECT_EQ(bitmap.getFrameDelay(), 100u);
    unsigned long key = 0;
    ASSERT_TRUE(bitmap.getColorKey(key));
    EXPECT_EQ(key, RGB(0, 255, 0));
    ZuPalette palette;
    bitmap.getPalette(palette);
    EXPECT_EQ(palette.getColorCount(), 2u);
    EXPECT_EQ(bitmap.getBPP(), 8u);
    // The transparent first frame is drawn over the colour key.
    HBITMAP opaque = bitmap.getBitmapHandle();
    // Reads the pixels of the handle itself, not through getPixel(), to see what was really drawn
    // for the transparent pixel.
    const guchar* px = gdk_pixbuf_read_pixels(static_cast<GdkPixbuf*>(opaque));
    EXPECT_EQ(RGB(px[0], px[1], px[2]), RGB(0, 255, 0));
    bitmap.setFrame(1);
    EXPECT_EQ(bitmap.getFrameDelay(), 200u);
    EXPECT_EQ(bitmap.getPixel(0, 0), RGB(255, 0, 0));
    bitmap.setFrame(2);
    EXPECT_EQ(bitmap.getFrameIdx(), 1u) << "an index equal to the frame count changes nothing";
}

TEST_F(ZuBitmapTest, SavingByExtension)
{
    ZuBitmap icon(ZuBitmap::findIconResource(ZuBitmap::PROGRAM_ICON), nullptr);
    EXPECT_EQ(icon.getFrameDelay(), 0u) << "a still image has no delay";
    struct Case {
        const char* name;
        bool saved;
    };
    // The upper-case name shows that letter case does not matter, while "jpeg" shows that the
    // extension must be one of the known spellings.
    for (const Case& c : {Case{"a.JPG", true}, Case{"a.gif", true}, Case{"a.jpeg", false}, Case{"a.bmp", false}}) {
        std::string path = tempPath(c.name);
        try {
            // For an unsupported extension this throws, so the reading back below runs for the
            // saved files alone.
            icon.save(path.c_str(), 90);
            EXPECT_TRUE(c.saved) << c.name;
            ZuBitmap again(path.c_str());
            EXPECT_EQ(again.getWidth(), 32u);
            EXPECT_EQ(again.getHeight(), 32u);
            // JPEG is lossy, so exact pixels are compared for the GIF and just the size for the
            // other.
            if (std::string(c.name) == "a.gif") {
                // Few colours: the GIF keeps them exactly.
                EXPECT_EQ(again.getPixel(16, 6), icon.getPixel(16, 6));
                EXPECT_EQ(again.getPixel(16, 16), icon.getPixel(16, 16));
            }
        } catch (const ZuBitmapException& e) {
            EXPECT_FALSE(c.saved) << c.name;
            EXPECT_STREQ(e.getMessage(), "Bitmap format is not supported for saving!");
        }
        // Also runs when saving was refused; removing a file that does not exist merely returns an
        // error.
        std::remove(path.c_str());
    }
}

// Animations the decoder must not compose: read as their first image, or refused when that is
// not sound either; never handed whole to the decoder.
TEST_F(ZuBitmapTest, MalformedAnimationsAreReadAsTheirFirstImageOrRefused)
{
    const std::string good = twoFrameGif();
    // Offsets into twoFrameGif: the first frame's descriptor fields begin at 28 (left, top,
    // width, height two bytes each), its code size is at 37, the block after it at 42; the second
    // frame's fields begin at 51.
    auto changed = [&](std::size_t at, const std::string& bytes) {
        // Works on a copy and replaces as many bytes as it is given, so the length and all later
        // offsets stay the same.
        std::string gif = good;
        gif.replace(at, bytes.size(), bytes);
        return gif;
    };
    struct Case {
        const char* name;
        std::string data;
        int frames;  // 0: refused
    };
    // The cut at size - 4 drops the trailer and the last three bytes of the second frame. The cut
    // at 16 keeps 3 of the 6 palette bytes. Damage after a sound first frame leaves one frame;
    // damage in or before it leads to refusal.
    const Case cases[] = {
        {"sound", good, 2},
        {"second frame right of the screen", changed(51, std::string("\x24\x00", 2)), 1},
        {"second frame below the screen", changed(53, std::string("\x01\x00", 2)), 1},
        {"second frame wider than the screen", changed(55, std::string("\x02\x00", 2)), 1},
        {"second frame empty", changed(55, std::string("\x00\x00", 2)), 1},
        {"second frame's data cut", good.substr(0, good.size() - 4), 1},
        {"unknown block after the first frame", changed(42, std::string("\x99", 1)), 1},
        {"first frame outside the screen", changed(28, std::string("\x05\x00", 2)), 0},
        {"first frame's code size 0", changed(37, std::string("\x00", 1)), 0},
        {"global palette cut", good.substr(0, 16), 0},
        // Its first frame already lies right of its 1 x 1 screen.
        {"found by the fuzzer", "", 0},
    };
    for (const Case& c : cases) {
        std::string data = c.data;
        // Empty data marks the case whose bytes come from the corpus file.
        if (data.empty()) {
            FILE* f = std::fopen(CORVANE_TEST_SOURCE_DIR "/fuzz/corpus/bitmap/gif-frame-outside-the-screen.gif", "rb");
            ASSERT_NE(f, nullptr);
            char buffer[4096];
            data.assign(buffer, std::fread(buffer, 1, sizeof buffer, f));
            std::fclose(f);
        }
        ZuBitmap bitmap;
        try {
            bitmap.load(reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<unsigned long>(data.size()), c.name);
        } catch (const ZuBitmapException& e) {
            // A refusal is right just for cases with 0 frames; the size checks are skipped, as
            // there is no image.
            EXPECT_EQ(c.frames, 0) << c.name << ": " << e.getMessage();
            continue;
        }
        // A case that should have been refused but loaded fails here too, since its expected count
        // is 0.
        EXPECT_EQ(static_cast<int>(bitmap.getFrameCount()), c.frames) << c.name;
        EXPECT_EQ(bitmap.getWidth(), 1u) << c.name;
        EXPECT_EQ(bitmap.getHeight(), 1u) << c.name;
    }
}

TEST_F(ZuBitmapTest, OpeningFailuresAndPixels)
{
    try {
        ZuBitmap missing("/nonexistent/zugui.png");
        FAIL() << "no exception";
    } catch (const ZuBitmapException& e) {
        EXPECT_STREQ(e.getMessage(), "Cannot load bitmap: /nonexistent/zugui.png");
    }
    try {
        // The handler for ZuBitmapException stands first, so that exception fails the test, while
        // another ZuException passes.
        ZuBitmap viaFile("$/nonexistent/zugui.png");
        FAIL() << "no exception";
    } catch (const ZuBitmapException&) {
        FAIL() << "a $ path reports the file's own failure";
    } catch (const ZuException&) {
    }
    // A screen of 65533 by 36865 pixels would need gigabytes: refused before decoding.
    std::string huge = twoFrameGif();
    // Width and height are stored low byte first: FD FF is 65533 and 01 90 is 36865. The rest of
    // the file stays sound, so the size alone must cause the refusal.
    huge[6] = '\xFD';
    huge[7] = '\xFF';
    huge[8] = '\x01';
    huge[9] = '\x90';
    ZuBitmap refused;
    EXPECT_THROW(refused.load(reinterpret_cast<const unsigned char*>(huge.data()),
                              static_cast<unsigned long>(huge.size()), "huge.gif"),
                 ZuBitmapException);
    std::string garbage = tempPath("garbage.png");
    writeBytes(garbage, "not an image");
    EXPECT_THROW(ZuBitmap bad(garbage.c_str()), ZuBitmapException);
    std::remove(garbage.c_str());

    ZuBitmap bitmap(ZuBitmap::findIconResource(ZuBitmap::PROGRAM_ICON), nullptr);
    bitmap.setPixel(3, 4, RGB(10, 20, 30));
    EXPECT_EQ(bitmap.getPixel(3, 4), RGB(10, 20, 30));
    // Outside the 32 by 32 icon a read gives 0 instead of an exception.
    EXPECT_EQ(bitmap.getPixel(99, 99), 0u);
    // Both sides are taken as given; the square icon's proportions are not kept.
    bitmap.resample(64, 16);
    EXPECT_EQ(bitmap.getWidth(), 64u);
    EXPECT_EQ(bitmap.getHeight(), 16u);
    EXPECT_THROW(bitmap.create(nullptr, nullptr), ZuBitmapException);
    // The failed create() has already dropped the earlier 64 by 16 image, so the bitmap is left
    // empty.
    EXPECT_EQ(bitmap.getWidth(), 0u);
}

}  // namespace
