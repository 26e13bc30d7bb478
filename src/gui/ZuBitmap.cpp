/*
 * Loads, edits, draws and saves pictures on top of gdk-pixbuf and cairo behind Windows-style
 * handles: an HBITMAP here is a GdkPixbuf pointer and an HDC a cairo context. A picture file goes
 * from open to load, which checks its header and GIF structure, has gdk-pixbuf decode it, then
 * reads palette, transparent colour and delays. The frames vector owns the pixbufs, image points
 * at the current one without a reference of its own, and the flattened copy from getBitmapHandle
 * is cached until the picture changes. Brushes, palettes and image lists build on the same
 * handles, and a table of icons by id is shared under a mutex. JPEG is written by gdk-pixbuf, GIF
 * by the encoder below.
 */
#include "ZuBitmap.h"

#include "ZuException.h"
#include "ZuFile.h"
#include "ZuGifStructure.h"
#include "ZuSystem.h"
#include "ZuWindowSystem.h"
#include "ZuWindowView.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>

namespace {

GdkPixbuf* pix(HBITMAP bitmap)
{
    return static_cast<GdkPixbuf*>(bitmap);
}

// Gives up one reference and clears the caller's variable, so a second call on the same variable
// does nothing.
void unref(HBITMAP& bitmap)
{
    if (bitmap != nullptr)
        g_object_unref(pix(bitmap));
    bitmap = nullptr;
}

// The largest image the library decodes: 64 megapixels in all frames together (256 MB of RGBA),
// so that a hostile file cannot exhaust memory.
constexpr std::uint64_t MAX_PIXELS = 64ull * 1024 * 1024;

// Reads up to four bytes, most significant first; the caller must have checked that they exist.
// The bytes 01 2C give 1 * 256 + 44 = 300.
std::uint32_t bigEndian(const unsigned char* p, int bytes)
{
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v = (v << 8) | p[i];
    return v;
}

// The pixel size a PNG, JPEG, GIF or BMP file declares; false for any other format or a header
// that cannot be read.
bool declaredSize(const unsigned char* d, size_t n, std::uint64_t& width, std::uint64_t& height)
{
    if (n >= 24 && std::memcmp(d, "\x89PNG\r\n\x1a\n", 8) == 0) {
        // The IHDR chunk comes first in a PNG, so its width and height are at the fixed offsets 16
        // and 20; the test for 24 bytes covers both.
        width = bigEndian(d + 16, 4);
        height = bigEndian(d + 20, 4);
        return true;
    }
    if (n >= 10 && std::memcmp(d, "GIF8", 4) == 0) {
        // The logical screen size, low byte first: 40 01 is 0x0140, or 320.
        width = d[6] | (d[7] << 8);
        height = d[8] | (d[9] << 8);
        return true;
    }
    if (n >= 26 && d[0] == 'B' && d[1] == 'M') {
        // The top byte is shifted as unsigned, because moving a value of 128 or more up by 24 bits
        // does not fit a signed int.
        std::int32_t w = static_cast<std::int32_t>(d[18] | (d[19] << 8) | (d[20] << 16) | (static_cast<std::uint32_t>(d[21]) << 24));
        std::int32_t h = static_cast<std::int32_t>(d[22] | (d[23] << 8) | (d[24] << 16) | (static_cast<std::uint32_t>(d[25]) << 24));
        // A BMP height may be negative to mean rows stored top to bottom, so the magnitude counts.
        // Negating in 64 bits keeps the lowest 32-bit value from overflowing.
        width = static_cast<std::uint64_t>(w < 0 ? -static_cast<std::int64_t>(w) : w);
        height = static_cast<std::uint64_t>(h < 0 ? -static_cast<std::int64_t>(h) : h);
        return true;
    }
    if (n >= 4 && d[0] == 0xFF && d[1] == 0xD8) {
        // The frame header (SOFn) after the segments before it.
        size_t at = 2;
        // The furthest byte read in a pass is at + 8, the low byte of the width, hence the bound
        // of nine. A segment that does not start with 0xFF ends the search, and the size counts as
        // unknown.
        while (at + 9 <= n && d[at] == 0xFF) {
            unsigned marker = d[at + 1];
            // A marker may be preceded by extra 0xFF fill bytes; step over them one at a time.
            if (marker == 0xFF) {
                ++at;
                continue;
            }
            // C4, C8 and CC lie inside the SOF range but are not frame headers: they are the
            // Huffman tables, a reserved code and the arithmetic coding conditions.
            bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
            if (sof) {
                // After the marker come two bytes of length and one of sample precision, then
                // height before width.
                height = bigEndian(d + at + 5, 2);
                width = bigEndian(d + at + 7, 2);
                return true;
            }
            // The segment length counts its own two bytes but not the marker. A first segment at 2
            // with length 16 puts the next marker at 2 + 2 + 16 = 20. Each step moves at least two
            // bytes on, so the loop ends even for a length of 0.
            at += 2 + bigEndian(d + at + 2, 2);
        }
    }
    return false;
}

// False when the data is a GIF the decoder must not be given whole: one whose blocks are broken
// or whose frames leave the logical screen (gdk-pixbuf's frame composing writes outside its
// buffers for those). firstImage is then the file cut to its first frame, or empty when that
// frame is not sound either.
bool soundForDecoder(const unsigned char* data, size_t size, std::string& firstImage)
{
    // gdk-pixbuf takes every file that begins so for a GIF.
    if (size < 4 || std::memcmp(data, "GIF8", 4) != 0)
        return true;
    ZuGifStructure gif(data, size);
    if (gif.isSound())
        return true;
    firstImage = gif.firstImageOnly();
    return false;
}

// Icon resources by id.
std::map<unsigned long, HBITMAP>& iconResources()
{
    // Created on first use, so the table is there even when an icon is registered during static
    // initialisation elsewhere.
    static std::map<unsigned long, HBITMAP> table;
    return table;
}
// Guards the table; both addIconResource and findIconResource hold it while they touch the map.
std::mutex iconLock;

// Decodes a whole file held in memory. The caller owns one reference to the returned pixbuf and
// one to the animation, if it asked for that; both are null when decoding fails.
GdkPixbuf* loadPixbuf(const unsigned char* data, size_t size, GdkPixbufAnimation** animation)
{
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GError* error = nullptr;
    bool ok = gdk_pixbuf_loader_write(loader, data, size, &error) != 0;
    // The loader is closed even after a failed write. The error is passed on only if the write
    // left it unset, since a GError that is already set must not be set again.
    ok = gdk_pixbuf_loader_close(loader, ok ? &error : nullptr) != 0 && ok;
    if (error != nullptr)
        g_error_free(error);
    GdkPixbuf* image = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    // The loader owns its pixbuf and animation, so each needs a reference of its own to outlive
    // the loader's release below.
    if (image != nullptr)
        g_object_ref(image);
    if (animation != nullptr) {
        *animation = ok ? gdk_pixbuf_loader_get_animation(loader) : nullptr;
        if (*animation != nullptr)
            g_object_ref(*animation);
    }
    g_object_unref(loader);
    return image;
}

// Every frame of an animation, in order, each shown at its own time.
std::vector<HBITMAP> animationFrames(GdkPixbufAnimation* animation, const std::vector<unsigned long>& delays)
{
    std::vector<HBITMAP> frames;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GTimeVal time = {0, 0};
    // The clock is simulated: it starts at zero and is moved on by hand, so no real time passes
    // while the frames are collected.
    GdkPixbufAnimationIter* iter = gdk_pixbuf_animation_get_iter(animation, &time);
    for (size_t i = 0; i < delays.size(); ++i) {
        GdkPixbuf* frame = gdk_pixbuf_animation_iter_get_pixbuf(iter);
        if (frame == nullptr)
            break;
        // The iterator owns its pixbuf and may reuse it for the next frame, so each frame is
        // copied before advancing.
        frames.push_back(gdk_pixbuf_copy(frame));
        // Never 0: gdk-pixbuf shows a frame without a delay for a short while of its own.
        int delay = gdk_pixbuf_animation_iter_get_delay_time(iter);
        // A negative delay means the frame stays for good, so nothing follows it. The result can
        // therefore hold fewer frames than there are delays, and load takes its frame count from
        // the result.
        if (delay < 0)
            break;
        // Milliseconds to microseconds, plus one millisecond to land safely past the change of
        // frame: a delay of 100 moves the clock by 101000.
        g_time_val_add(&time, static_cast<glong>(delay) * 1000 + 1000);
        gdk_pixbuf_animation_iter_advance(iter, &time);
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(iter);
    return frames;
}

COLORREF pixelAt(GdkPixbuf* image, int x, int y)
{
    // Rows may be padded, so the row step is the rowstride and not width times channels. Alpha, if
    // there is any, is left out of the result.
    const guchar* p = gdk_pixbuf_read_pixels(image) + y * gdk_pixbuf_get_rowstride(image)
        + x * gdk_pixbuf_get_n_channels(image);
    return RGB(p[0], p[1], p[2]);
}

// ---- GIF writing: a palette of at most 256 colours (exact when the image has so few, else
// 3-3-2 bits of red, green and blue) and the LZW coding of the GIF format. ----

class LzwWriter {
public:
    explicit LzwWriter(std::string& out) : out(out) {}
    void code(unsigned value, unsigned bits)
    {
        // Codes are packed from the lowest bit up. At most 7 bits are left over from earlier calls
        // and a code has at most 12, so the buffer holds 19 at most. Code 256 in 9 bits gives byte
        // 00 and leaves a 1; code 5 in 9 bits then makes 5 * 2 + 1 = 11, byte 0B, with two bits
        // left over.
        buffer |= value << count;
        count += bits;
        while (count >= 8) {
            byte(static_cast<unsigned char>(buffer & 0xFF));
            buffer >>= 8;
            count -= 8;
        }
    }
    void finish()
    {
        // The last bits go out as a byte filled up with zeros, and the empty block after them ends
        // the image data. Without this call the tail of the picture would stay in the writer.
        if (count > 0)
            byte(static_cast<unsigned char>(buffer & 0xFF));
        flushBlock();
        out.push_back(0);
    }

private:
    void byte(unsigned char b)
    {
        block.push_back(static_cast<char>(b));
        if (block.size() == 255)
            flushBlock();
    }
    void flushBlock()
    {
        // An empty block would be written as length 0, which a reader takes for the end of the
        // image data.
        if (block.empty())
            return;
        // GIF data comes in blocks led by a one-byte length, which is why a block is flushed at
        // 255 bytes.
        out.push_back(static_cast<char>(block.size()));
        out += block;
        block.clear();
    }
    std::string& out;
    std::string block;
    unsigned buffer = 0;
    unsigned count = 0;
};

// Grows the longest run of indices already in the dictionary, writes its code, then stores that
// run plus the next index as a new entry. The indices 7 7 7 7 become clear, 7, 258, 7, end: 258 is
// the pair 7 7, stored after the first code was written.
void lzwEncode(const std::vector<unsigned char>& indices, std::string& out)
{
    const unsigned minSize = 8;
    const unsigned clear = 1u << minSize;
    const unsigned end = clear + 1;
    out.push_back(static_cast<char>(minSize));
    LzwWriter writer(out);
    std::map<std::pair<unsigned, unsigned char>, unsigned> dictionary;
    // Codes 0 to 255 stand for the indices themselves, 256 is clear and 257 is end, so the first
    // free one is 258.
    unsigned next = end + 1;
    unsigned bits = minSize + 1;
    writer.code(clear, bits);
    if (indices.empty()) {
        writer.code(end, bits);
        writer.finish();
        return;
    }
    unsigned prefix = indices[0];
    for (size_t i = 1; i < indices.size(); ++i) {
        auto key = std::make_pair(prefix, indices[i]);
        auto it = dictionary.find(key);
        if (it != dictionary.end()) {
            prefix = it->second;
            continue;
        }
        writer.code(prefix, bits);
        if (next < 4096) {
            dictionary[key] = next++;
            // A reader builds its dictionary one entry behind the writer, so the width grows one
            // entry late. Storing code 511 makes next 512 and keeps 9 bits; storing 512 makes next
            // 513 and switches to 10.
            if (next > (1u << bits) && bits < 12)
                ++bits;
        } else {
            // GIF codes stop at 12 bits, so at 4096 entries the dictionary is full. The clear code
            // still goes out in the current width; after it, writer and reader both start again
            // with 9 bits.
            writer.code(clear, bits);
            dictionary.clear();
            next = end + 1;
            bits = minSize + 1;
        }
        prefix = indices[i];
    }
    writer.code(prefix, bits);
    writer.code(end, bits);
    writer.finish();
}

std::string encodeGif(GdkPixbuf* image)
{
    int width = gdk_pixbuf_get_width(image);
    int height = gdk_pixbuf_get_height(image);
    int channels = gdk_pixbuf_get_n_channels(image);
    bool alpha = gdk_pixbuf_get_has_alpha(image) != 0;
    const guchar* pixels = gdk_pixbuf_read_pixels(image);
    int stride = gdk_pixbuf_get_rowstride(image);
    std::map<COLORREF, unsigned char> exact;
    bool transparent = false;
    bool fits = true;
    // The break below leaves only the row, so the outer loop tests fits as well to stop at the
    // first colour too many.
    for (int y = 0; y < height && fits; ++y) {
        for (int x = 0; x < width; ++x) {
            const guchar* p = pixels + y * stride + x * channels;
            // GIF has no partial transparency: alpha below 128 counts as transparent, the rest as
            // opaque. Transparent pixels take no palette entry here.
            if (alpha && p[3] < 128) {
                transparent = true;
                continue;
            }
            COLORREF c = RGB(p[0], p[1], p[2]);
            if (exact.count(c) == 0) {
                // Only 255 colours are taken, not 256, so that index 255 stays free for
                // transparent pixels.
                if (exact.size() >= 255) {
                    fits = false;
                    break;
                }
                unsigned char index = static_cast<unsigned char>(exact.size());
                exact[c] = index;
            }
        }
    }
    std::string table(256 * 3, '\0');
    if (fits) {
        for (const auto& [color, index] : exact) {
            // A COLORREF has red in its low byte, while the GIF table wants red, green, blue in
            // that order.
            table[index * 3] = static_cast<char>(color & 0xFF);
            table[index * 3 + 1] = static_cast<char>((color >> 8) & 0xFF);
            table[index * 3 + 2] = static_cast<char>((color >> 16) & 0xFF);
        }
    } else {
        for (unsigned i = 0; i < 256; ++i) {
            // Spreads each 3-bit or 2-bit level over 0 to 255. Index 204 has the levels 6, 3 and
            // 0, which gives the colour 218, 109, 0.
            table[i * 3] = static_cast<char>(((i >> 5) & 7) * 255 / 7);
            table[i * 3 + 1] = static_cast<char>(((i >> 2) & 7) * 255 / 7);
            table[i * 3 + 2] = static_cast<char>((i & 3) * 255 / 3);
        }
    }
    const unsigned char transparentIndex = 255;
    std::vector<unsigned char> indices;
    indices.reserve(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const guchar* p = pixels + y * stride + x * channels;
            // Must use the same limit as the counting pass, so that each opaque pixel finds its
            // colour in the exact map. In the 3-3-2 case the top bits form the index: 200, 100, 50
            // gives C0 + 0C + 00, which is 204.
            if (alpha && p[3] < 128)
                indices.push_back(transparentIndex);
            else if (fits)
                indices.push_back(exact[RGB(p[0], p[1], p[2])]);
            else
                indices.push_back(static_cast<unsigned char>((p[0] & 0xE0) | ((p[1] >> 3) & 0x1C) | (p[2] >> 6)));
        }
    }
    std::string out = "GIF89a";
    auto word = [&out](int v) {
        out.push_back(static_cast<char>(v & 0xFF));
        out.push_back(static_cast<char>((v >> 8) & 0xFF));
    };
    word(width);
    word(height);
    out.push_back(static_cast<char>(0xF7));  // global table of 256 entries, 8 bits per colour
    out.push_back(0);
    out.push_back(0);
    out += table;
    // In the 3-3-2 table index 255 is a colour in use, white, so transparency is declared only
    // with the exact palette.
    if (transparent && fits) {
        // The length is given because the text contains zero bytes, at which a plain C string
        // would be cut short.
        out += std::string("\x21\xF9\x04\x01\x00\x00", 6);
        out.push_back(static_cast<char>(transparentIndex));
        out.push_back(0);
    }
    out.push_back(0x2C);
    word(0);
    word(0);
    word(width);
    word(height);
    out.push_back(0);
    lzwEncode(indices, out);
    out.push_back(0x3B);
    return out;
}

void writeFile(const char* path, const char* data, size_t size)
{
    ZuFile file;
    file.create(path, false);
    file.write(data, static_cast<ZuULong>(size));
    file.close();
}

}  // namespace

// ---- ZuBrush ----

void ZuBrush::fill(HDC dc, const RECT& area) const
{
    // An empty or inverted area draws nothing. A brush without a usable pattern bitmap falls back
    // to its plain colour.
    if (dc == nullptr || area.right <= area.left || area.bottom <= area.top)
        return;
    cairo_t* cr = static_cast<cairo_t*>(dc);
    cairo_save(cr);
    if (pattern != nullptr && pattern->getImage() != nullptr) {
        // The pattern starts at the origin of the context and not at the corner of the area, so
        // neighbouring areas filled one by one join without a seam.
        gdk_cairo_set_source_pixbuf(cr, pix(pattern->getImage()), 0, 0);
        // The extend mode belongs to the source pattern, so it has to be set after the source.
        cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_REPEAT);
    } else {
        cairo_set_source_rgb(cr, (color & 0xFF) / 255.0, ((color >> 8) & 0xFF) / 255.0,
                             ((color >> 16) & 0xFF) / 255.0);
    }
    cairo_rectangle(cr, area.left, area.top, area.right - area.left, area.bottom - area.top);
    cairo_fill(cr);
    cairo_restore(cr);
}

// ---- ZuPalette ----

ZuPalette::ZuPalette(const ZuPalette& other) : bpp(other.bpp), entries(other.entries) {}

ZuPalette& ZuPalette::operator=(const ZuPalette& other)
{
    bpp = other.bpp;
    entries = other.entries;
    return *this;
}

// Empties the palette before checking, so a call that throws leaves it with no colours and depth
// 0. At most 256 entries of up to 8 bits are accepted, and new entries start as zeros.
void ZuPalette::allocate(unsigned long count, unsigned long depth)
{
    close();
    if (depth >= 9)
        throw ZuPaletteException("Invalid color deept.");
    if (count > 256)
        throw ZuPaletteException("To many colors.");
    entries.assign(count, RGBQUAD{});
    bpp = depth;
}

void ZuPalette::create(unsigned long count, unsigned long depth)
{
    allocate(count, depth);
}

// Only red, green and blue are copied; the reserved byte keeps the zero from allocate. The caller
// must supply at least count colours.
void ZuPalette::create(const RGBQUAD* colors, unsigned long count, unsigned long depth)
{
    allocate(count, depth);
    for (unsigned long i = 0; i < count; ++i) {
        entries[i].rgbRed = colors[i].rgbRed;
        entries[i].rgbGreen = colors[i].rgbGreen;
        entries[i].rgbBlue = colors[i].rgbBlue;
    }
}

void ZuPalette::setColor(unsigned long index, const RGBQUAD& color)
{
    if (index >= entries.size())
        throw ZuPaletteException("Invalid palette index.");
    entries[index].rgbRed = color.rgbRed;
    entries[index].rgbGreen = color.rgbGreen;
    entries[index].rgbBlue = color.rgbBlue;
}

// Leaves the reserved byte of out as the caller had it.
void ZuPalette::getColor(unsigned long index, RGBQUAD& out) const
{
    if (index >= entries.size())
        throw ZuPaletteException("Invalid palette index.");
    out.rgbRed = entries[index].rgbRed;
    out.rgbGreen = entries[index].rgbGreen;
    out.rgbBlue = entries[index].rgbBlue;
}

void ZuPalette::close()
{
    entries.clear();
    bpp = 0;
}

// ---- ZuImageList ----

namespace {
// What an HIMAGELIST points to. The list owns its images, and each one has the size cx by cy.
struct ImageList {
    int cx = 0;
    int cy = 0;
    std::vector<HBITMAP> images;
};

ImageList* listOf(HIMAGELIST list)
{
    return static_cast<ImageList*>(list);
}

// A copy of the bitmap at the list's size.
HBITMAP fitted(const ImageList& list, HBITMAP bitmap)
{
    // The result is a new RGBA pixbuf owned by the caller, whatever the source format; the masked
    // addImage relies on its four channels. The FALSE means that no colour is turned transparent
    // when alpha is added.
    GdkPixbuf* source = pix(bitmap);
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(source) ? gdk_pixbuf_copy(source)
                                                       : gdk_pixbuf_add_alpha(source, FALSE, 0, 0, 0);
    if (gdk_pixbuf_get_width(rgba) == list.cx && gdk_pixbuf_get_height(rgba) == list.cy)
        return rgba;
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(rgba, list.cx, list.cy, GDK_INTERP_BILINEAR);
    g_object_unref(rgba);
    return scaled;
}
}  // namespace

ZuImageList& ZuImageList::operator=(const ZuImageList& other)
{
    // copyTo empties its target first, so assigning a list to itself would otherwise lose the
    // images.
    if (this != &other)
        other.copyTo(*this);
    return *this;
}

void ZuImageList::create(unsigned long cx, unsigned long cy, unsigned long)
{
    // An existing list is kept as it is, even if the requested size differs; destroy has to come
    // first to change it this way.
    if (list != nullptr)
        return;
    if (cx == 0 || cy == 0)
        throw ZuImageListException("Cannot create image list.", -1);
    list = new ImageList{static_cast<int>(cx), static_cast<int>(cy), {}};
}

void ZuImageList::addImage(HBITMAP bitmap)
{
    if (list == nullptr || bitmap == nullptr)
        throw ZuImageListException("Cannot add image.", -2);
    listOf(list)->images.push_back(fitted(*listOf(list), bitmap));
}

void ZuImageList::addImage(HBITMAP bitmap, unsigned long maskColor)
{
    // Makes pixels transparent where they equal maskColor exactly. The comparison works on the
    // fitted copy, so the caller's bitmap is not changed.
    if (list == nullptr || bitmap == nullptr)
        throw ZuImageListException("Cannot add masked image.", -2);
    HBITMAP image = fitted(*listOf(list), bitmap);
    GdkPixbuf* p = pix(image);
    guchar* pixels = gdk_pixbuf_get_pixels(p);
    int stride = gdk_pixbuf_get_rowstride(p);
    for (int y = 0; y < gdk_pixbuf_get_height(p); ++y) {
        for (int x = 0; x < gdk_pixbuf_get_width(p); ++x) {
            guchar* px = pixels + y * stride + x * 4;
            if (RGB(px[0], px[1], px[2]) == maskColor)
                px[3] = 0;
        }
    }
    listOf(list)->images.push_back(image);
}

void ZuImageList::setImage(unsigned long index, HBITMAP bitmap)
{
    if (list == nullptr || bitmap == nullptr || index >= listOf(list)->images.size())
        throw ZuImageListException("Cannot set image.", -3);
    // A reference into the vector, so the new image takes the place of the old one and the other
    // indices stay as they are.
    HBITMAP& slot = listOf(list)->images[index];
    unref(slot);
    slot = fitted(*listOf(list), bitmap);
}

void ZuImageList::resize(unsigned long cx, unsigned long cy, unsigned long count)
{
    if (list == nullptr || cx == 0 || cy == 0)
        throw ZuImageListException("Cannot resize image list.", -4);
    ImageList& l = *listOf(list);
    // New icon size drops the images, as the system's list does; the count is then filled.
    for (HBITMAP& image : l.images)
        unref(image);
    l.cx = static_cast<int>(cx);
    l.cy = static_cast<int>(cy);
    l.images.assign(count, nullptr);
    for (HBITMAP& image : l.images) {
        GdkPixbuf* empty = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, l.cx, l.cy);
        // A new pixbuf has undefined contents; filling with 0 makes the placeholder fully
        // transparent.
        gdk_pixbuf_fill(empty, 0);
        image = empty;
    }
}

unsigned long ZuImageList::size() const
{
    return list != nullptr ? static_cast<unsigned long>(listOf(list)->images.size()) : 0;
}

// Makes a deep copy: the two lists share no pixbuf, and either may be destroyed first. Copying
// from a list that was not created leaves the target not created too.
void ZuImageList::copyTo(ZuImageList& other) const
{
    other.destroy();
    if (list == nullptr)
        return;
    auto* copy = new ImageList{listOf(list)->cx, listOf(list)->cy, {}};
    for (HBITMAP image : listOf(list)->images)
        copy->images.push_back(gdk_pixbuf_copy(pix(image)));
    other.list = copy;
}

void ZuImageList::destroy()
{
    if (list == nullptr)
        return;
    for (HBITMAP& image : listOf(list)->images)
        unref(image);
    delete listOf(list);
    list = nullptr;
}

HBITMAP ZuImageList::getImage(unsigned long index) const
{
    return getImage(list, index);
}

// Returns the list's own handle without adding a reference, so the caller must not release it.
// Unlike setImage, a bad index gives null and no exception.
HBITMAP ZuImageList::getImage(HIMAGELIST handle, unsigned long index)
{
    if (handle == nullptr || index >= listOf(handle)->images.size())
        return nullptr;
    return listOf(handle)->images[index];
}

// ---- ZuBitmap ----

ZuBitmap::ZuBitmap(const char* path)
{
    open(path);
}

ZuBitmap::ZuBitmap(HBITMAP bitmap, HPALETTE paletteHandle)
{
    create(bitmap, paletteHandle);
}

ZuBitmap::~ZuBitmap()
{
    close();
}

// Must run whenever the current picture or its pixels change, or getBitmapHandle would go on
// returning the old picture.
void ZuBitmap::dropCache()
{
    unref(cachedBitmap);
}

// Returns the object to its empty state, apart from the file name. image is only cleared and not
// released, because it points at one of the frames.
void ZuBitmap::close()
{
    for (HBITMAP& frame : frames)
        unref(frame);
    frames.clear();
    image = nullptr;
    dropCache();
    frameDelays.clear();
    frameIdx = 0;
    frameCount = 0;
    colorKey = 0;
    hasColorKey = false;
    palette.close();
}

void ZuBitmap::open(const char* path)
{
    close();
    filename = path;
    std::string data;
    if (path != nullptr && path[0] == '$') {
        // The whole text is the file name; ZuFile's exceptions reach the caller.
        ZuFile file;
        file.open(path, 1);
        char buffer[8192];
        for (;;) {
            try {
                ZuULong n = file.read(buffer, sizeof buffer);
                data.append(buffer, n);
            } catch (const ZuEOFException&) {
                // The last, short read is reported by an exception, and the bytes it did deliver
                // still belong to the file.
                data.append(buffer, file.getEOFBytes());
                break;
            }
        }
    } else {
        gchar* contents = nullptr;
        gsize length = 0;
        // A file that cannot be read leaves data empty; load then fails to recognise it and throws
        // its usual exception.
        if (path != nullptr && g_file_get_contents(path, &contents, &length, nullptr)) {
            data.assign(contents, length);
            g_free(contents);
        }
    }
    load(reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned long>(data.size()),
         path);
}

void ZuBitmap::load(const unsigned char* data, unsigned long size, const char* name)
{
    close();
    filename = name;
    std::string firstImage;
    // data is redirected into firstImage, which therefore has to live until the end of the
    // function. If that is empty, no size is recognised and the load fails below.
    if (!soundForDecoder(data, size, firstImage)) {
        // A GIF animation the decoder cannot be given whole is read as its first image.
        data = reinterpret_cast<const unsigned char*>(firstImage.data());
        size = static_cast<unsigned long>(firstImage.size());
    }
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    bool known = declaredSize(data, size, width, height);
    // At least 1, since a file without GIF delays still holds one picture and this number is a
    // divisor below.
    std::uint64_t pictures = std::max<std::uint64_t>(1, ZuGifStructure(data, size).getDelays().size());
    // Only the formats whose size can be checked first are decoded.
    bool fits = known && width != 0 && height != 0 && width <= MAX_PIXELS && height <= MAX_PIXELS
        && width * height <= MAX_PIXELS / pictures;
    GdkPixbufAnimation* animation = nullptr;
    GdkPixbuf* loaded = fits ? loadPixbuf(data, size, &animation) : nullptr;
    if (loaded == nullptr) {
        if (animation != nullptr)
            g_object_unref(animation);
        throw ZuBitmapException(ZuFormattedString("Cannot load bitmap: %s", name != nullptr ? name : ""));
    }
    frames.push_back(loaded);
    // Has to come before the test below, which uses the frame count and delays that it sets.
    loadProperties(data, size);
    if (animation != nullptr && frameCount > 1 && !gdk_pixbuf_animation_is_static_image(animation)) {
        std::vector<HBITMAP> all = animationFrames(animation, frameDelays);
        if (!all.empty()) {
            // The single picture from the loader is released because the copied frames, the first
            // one included, replace it.
            unref(frames[0]);
            frames = all;
        }
    }
    // Counts the frames really obtained, which can be fewer than the GIF structure announced.
    frameCount = static_cast<unsigned long>(frames.size());
    if (animation != nullptr)
        g_object_unref(animation);
    image = frames[0];
}

// Takes from the GIF structure what the decoded pixbuf does not keep: palette, delays and
// transparent colour. For other formats only the frame count of 1 is set.
void ZuBitmap::loadProperties(const unsigned char* data, std::size_t size)
{
    frameCount = 1;
    ZuGifStructure gif(data, size);
    if (!gif.isGif())
        return;
    const std::vector<RGBQUAD>& colors = gif.getPalette();
    if (gif.getDelays().size() > 1) {
        frameCount = static_cast<unsigned long>(gif.getDelays().size());
        frameDelays = gif.getDelays();
    }
    if (!colors.empty())
        palette.create(colors.data(), static_cast<unsigned long>(colors.size()), gif.getDepth());
    // The transparent index counts only if it lies inside the palette, because the colour key is
    // looked up there.
    if (gif.getTransparent() >= 0 && static_cast<size_t>(gif.getTransparent()) < colors.size()) {
        const RGBQUAD& c = colors[static_cast<size_t>(gif.getTransparent())];
        colorKey = RGB(c.rgbRed, c.rgbGreen, c.rgbBlue);
        hasColorKey = true;
    }
}

// Stores a copy, so the caller keeps its own handle. Old contents are dropped before the check,
// and a null bitmap therefore throws with the object already empty. The palette handle is not
// used.
void ZuBitmap::create(HBITMAP bitmap, HPALETTE paletteHandle)
{
    close();
    if (bitmap == nullptr)
        throw ZuBitmapException("Cannot create bitmap.");
    frames.push_back(gdk_pixbuf_copy(pix(bitmap)));
    image = frames[0];
    frameCount = 1;
    (void)paletteHandle;
}

// Writes the current frame only, in the format chosen by the extension: jpg or gif in either case.
// The quality applies to JPEG and is capped at 100.
void ZuBitmap::save(const char* path, unsigned long quality)
{
    ZuString extension;
    ZuSystem::extractFileExtension(path, extension);
    extension.toLowerCase();
    bool jpeg = extension.equals("jpg");
    if (!jpeg && !extension.equals("gif"))
        throw ZuBitmapException("Bitmap format is not supported for saving!");
    if (image == nullptr)
        throw ZuBitmapException("Error while saving image!");
    try {
        if (jpeg) {
            gchar* buffer = nullptr;
            gsize size = 0;
            ZuFormattedString q("%lu", std::min<unsigned long>(quality, 100));
            // JPEG has no alpha: the image goes over black as the bitmap handle does.
            GdkPixbuf* opaque = gdk_pixbuf_get_has_alpha(pix(image))
                ? gdk_pixbuf_composite_color_simple(pix(image), gdk_pixbuf_get_width(pix(image)),
                                                    gdk_pixbuf_get_height(pix(image)),
                                                    GDK_INTERP_NEAREST, 255, 8, 0, 0)
                : gdk_pixbuf_copy(pix(image));
            bool ok = gdk_pixbuf_save_to_buffer(opaque, &buffer, &size, "jpeg", nullptr, "quality",
                                                static_cast<const char*>(q), nullptr) != 0;
            g_object_unref(opaque);
            if (!ok)
                throw ZuBitmapException("Error while saving image!");
            std::string bytes(buffer, size);
            g_free(buffer);
            writeFile(path, bytes.data(), bytes.size());
        } else {
            std::string bytes = encodeGif(pix(image));
            writeFile(path, bytes.data(), bytes.size());
        }
    } catch (const ZuBitmapException&) {
        throw;
    } catch (const ZuException&) {
        // Failures from writing the file reach the caller as the same exception type as failures
        // from encoding.
        throw ZuBitmapException("Error while saving image!");
    }
}

void ZuBitmap::resample(unsigned long width, unsigned long height)
{
    if (image == nullptr || width == 0 || height == 0)
        return;
    // The new picture is made before the old one is released, so a failed scaling leaves the
    // bitmap as it was. Only the current frame is scaled; the others keep their size.
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pix(image), static_cast<int>(width),
                                                static_cast<int>(height), GDK_INTERP_HYPER);
    if (scaled == nullptr)
        return;
    dropCache();
    HBITMAP& slot = frames[frameIdx];
    unref(slot);
    slot = scaled;
    // The old pointer in image went with the released frame and has to be set again.
    image = slot;
}

// Red is in the low byte of the result. A position outside the picture gives 0, which is also the
// value of a black pixel.
unsigned long ZuBitmap::getPixel(unsigned long x, unsigned long y) const
{
    if (image == nullptr || x >= getWidth() || y >= getHeight())
        return 0;
    return pixelAt(pix(image), static_cast<int>(x), static_cast<int>(y));
}

void ZuBitmap::setPixel(unsigned long x, unsigned long y, unsigned long color)
{
    if (image == nullptr || x >= getWidth() || y >= getHeight())
        return;
    GdkPixbuf* p = pix(image);
    guchar* px = gdk_pixbuf_get_pixels(p) + static_cast<int>(y) * gdk_pixbuf_get_rowstride(p)
        + static_cast<int>(x) * gdk_pixbuf_get_n_channels(p);
    px[0] = static_cast<guchar>(color & 0xFF);
    px[1] = static_cast<guchar>((color >> 8) & 0xFF);
    px[2] = static_cast<guchar>((color >> 16) & 0xFF);
    // A pixel that was transparent becomes opaque, or the new colour would not show.
    if (gdk_pixbuf_get_has_alpha(p))
        px[3] = 255;
    dropCache();
}

// A palette read from the file makes this 8 although the pixels are held with 24 or 32 bits.
unsigned long ZuBitmap::getBPP() const
{
    if (image == nullptr)
        return 0;
    if (palette.getColorCount() != 0)
        return 8;
    return gdk_pixbuf_get_has_alpha(pix(image)) ? 32 : 24;
}

void ZuBitmap::getPalette(ZuPalette& out) const
{
    if (palette.getColorCount() == 0)
        throw ZuBitmapException("Cannot load palette from bitmap.");
    out = palette;
}

bool ZuBitmap::getColorKey(unsigned long& out) const
{
    if (hasColorKey)
        out = colorKey;
    return hasColorKey;
}

// An index out of range is ignored and the current frame stays.
void ZuBitmap::setFrame(unsigned long index)
{
    if (index >= frameCount || index >= frames.size())
        return;
    frameIdx = index;
    image = frames[index];
    dropCache();
}

unsigned long ZuBitmap::getFrameDelay() const
{
    if (frameIdx >= frameDelays.size())
        return 0;
    // GIF counts delays in hundredths of a second, so ten times the value is milliseconds: 12
    // gives 120. Pictures without stored delays return 0 above.
    return frameDelays[frameIdx] * 10;
}

// Builds a copy without transparency on first use and keeps it. The handle stays owned by this
// object: the caller must not release it, and without a reference of its own may use it only until
// setPixel, resample, setFrame or close drops the cache.
HBITMAP ZuBitmap::getBitmapHandle()
{
    if (cachedBitmap != nullptr || image == nullptr)
        return cachedBitmap;
    GdkPixbuf* p = pix(image);
    COLORREF back = hasColorKey ? colorKey : 0;
    // Swaps red and blue, since gdk-pixbuf wants red in the high byte: 0x332211 becomes 0x112233.
    // Both squares of the checkerboard get this colour, so transparent pixels come out in the
    // colour key, or black without one.
    guint32 rgb = ((back & 0xFF) << 16) | (back & 0xFF00) | ((back >> 16) & 0xFF);
    cachedBitmap = gdk_pixbuf_get_has_alpha(p)
        ? gdk_pixbuf_composite_color_simple(p, gdk_pixbuf_get_width(p), gdk_pixbuf_get_height(p),
                                            GDK_INTERP_NEAREST, 255, 8, rgb, rgb)
        : gdk_pixbuf_copy(p);
    return cachedBitmap;
}

void ZuBitmap::toDevice(HDC dc, int x, int y) const
{
    if (dc == nullptr || image == nullptr)
        return;
    cairo_t* cr = static_cast<cairo_t*>(dc);
    gdk_cairo_set_source_pixbuf(cr, pix(image), x, y);
    cairo_paint(cr);
}

void ZuBitmap::toDevice(HDC dc, const RECT& source, const RECT& destination) const
{
    int sw = source.right - source.left;
    int sh = source.bottom - source.top;
    if (dc == nullptr || image == nullptr || sw <= 0 || sh <= 0)
        return;
    cairo_t* cr = static_cast<cairo_t*>(dc);
    cairo_save(cr);
    // The clip is set before the coordinates are moved and scaled, because the destination is
    // given in the caller's units. Without it, parts of the picture outside the source rectangle
    // would be painted too.
    cairo_rectangle(cr, destination.left, destination.top, destination.right - destination.left,
                    destination.bottom - destination.top);
    cairo_clip(cr);
    cairo_translate(cr, destination.left, destination.top);
    cairo_scale(cr, static_cast<double>(destination.right - destination.left) / sw,
                static_cast<double>(destination.bottom - destination.top) / sh);
    // Shifts the picture so that the source corner meets the destination corner. With source 10 to
    // 30 and destination 100 to 140 the scale is 2, and column 15 lands at 100 + (15 - 10) * 2 =
    // 110.
    gdk_cairo_set_source_pixbuf(cr, pix(image), -source.left, -source.top);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BEST);
    cairo_paint(cr);
    cairo_restore(cr);
}

void ZuBitmap::toDevice(HDC dc, const POINT* points, unsigned long count, bool smooth) const
{
    if (dc == nullptr || image == nullptr || points == nullptr || (count != 3 && count != 4))
        return;
    double w = static_cast<double>(getWidth());
    double h = static_cast<double>(getHeight());
    // Points: upper-left, upper-right, lower-left corners of the target parallelogram.
    cairo_matrix_t m;
    // Maps the picture's corner (0, 0) to the first point, (w, 0) to the second and (0, h) to the
    // third. The fourth corner follows from these, so a fourth point is accepted but not read. A
    // width of 100 drawn from x 10 to x 60 gives a factor of 0.5.
    cairo_matrix_init(&m, (points[1].x - points[0].x) / w, (points[1].y - points[0].y) / w,
                      (points[2].x - points[0].x) / h, (points[2].y - points[0].y) / h, points[0].x,
                      points[0].y);
    cairo_t* cr = static_cast<cairo_t*>(dc);
    cairo_save(cr);
    cairo_transform(cr, &m);
    gdk_cairo_set_source_pixbuf(cr, pix(image), 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), smooth ? CAIRO_FILTER_BEST : CAIRO_FILTER_NEAREST);
    cairo_paint(cr);
    cairo_restore(cr);
}

unsigned long ZuBitmap::getWidth() const
{
    return image != nullptr ? static_cast<unsigned long>(gdk_pixbuf_get_width(pix(image))) : 0;
}

unsigned long ZuBitmap::getHeight() const
{
    return image != nullptr ? static_cast<unsigned long>(gdk_pixbuf_get_height(pix(image))) : 0;
}

void ZuBitmap::addIconResource(unsigned long id, const unsigned char* png, unsigned long size)
{
    GdkPixbuf* icon = loadPixbuf(png, size, nullptr);
    if (icon == nullptr)
        throw ZuBitmapException(ZuFormattedString("Cannot load bitmap: icon %lu", id));
    // Decoding is done before the lock is taken, so other threads wait only for the exchange in
    // the table.
    std::lock_guard<std::mutex> guard(iconLock);
    HBITMAP& slot = iconResources()[id];
    // A new id starts with a null slot; for a known id the old icon is released and replaced.
    unref(slot);
    slot = icon;
}

// Returns null for an unknown id. The table keeps its reference, so the caller must not release
// the icon, and registering the same id again gives up the table's hold on the old one.
HBITMAP ZuBitmap::findIconResource(unsigned long id)
{
    std::lock_guard<std::mutex> guard(iconLock);
    auto it = iconResources().find(id);
    return it != iconResources().end() ? it->second : nullptr;
}
