#pragma once
// The graphics classes of the window layer, on gdk-pixbuf and Pango:
// - ZuPalette: a colour table of at most 256 entries and depth at most 8.
// - ZuImageList: a list of equally sized images (toolbars, list views).
// - ZuBitmap: an image loaded from a file (PNG, JPEG, GIF with frames, BMP...), saved as JPEG or
//   GIF, drawn to a view's drawing context, resampled, with pixels, palette and colour key.
// - ZuBrush: a solid colour or an image pattern (what HBRUSH points to).
// None of them locks: an object is used by one thread at a time.

#include "ZuFont.h"
#include "ZuString.h"
#include "ZuWindowTypes.h"

#include <vector>

class ZuBitmap;

struct ZuBrush {
    COLORREF color = 0;
    const ZuBitmap* pattern = nullptr;

    // Fills the area of a view's drawing context (nothing with a null one): the colour, or the
    // pattern's image repeated from the context's origin.
    void fill(HDC dc, const RECT& area) const;
};

struct RGBQUAD {
    unsigned char rgbBlue = 0;
    unsigned char rgbGreen = 0;
    unsigned char rgbRed = 0;
    unsigned char rgbReserved = 0;
};

class ZuPalette {
public:
    ZuPalette() = default;
    ZuPalette(const ZuPalette& other);
    ZuPalette& operator=(const ZuPalette& other);
    ~ZuPalette() { close(); }

    // count black entries. Throws ZuPaletteException "Invalid color deept." for bpp 9 or more
    // and "To many colors." for more than 256 entries.
    void create(unsigned long count, unsigned long bpp);
    void create(const RGBQUAD* colors, unsigned long count, unsigned long bpp);
    // Throw ZuPaletteException "Invalid palette index." without a palette or past its end.
    void setColor(unsigned long index, const RGBQUAD& color);
    // out's red, green and blue (its reserved byte untouched).
    void getColor(unsigned long index, RGBQUAD& out) const;
    void close();

    unsigned long getColorCount() const { return static_cast<unsigned long>(entries.size()); }
    unsigned long getBPP() const { return bpp; }
    operator HPALETTE() const { return entries.empty() ? nullptr : const_cast<RGBQUAD*>(entries.data()); }

private:
    void allocate(unsigned long count, unsigned long depth);
    unsigned long bpp = 0;
    std::vector<RGBQUAD> entries;
};

class ZuImageList {
public:
    ZuImageList() = default;
    // Duplicates the other's list.
    ZuImageList& operator=(const ZuImageList& other);
    ZuImageList(const ZuImageList&) = delete;
    ~ZuImageList() { destroy(); }

    // All failures throw ZuImageListException with the id given.
    // cx by cy images; "Cannot create image list." (-1) for an empty size.
    void create(unsigned long cx, unsigned long cy, unsigned long initial);
    // "Cannot add image." (-2) without a list or bitmap.
    void addImage(HBITMAP bitmap);
    // Pixels of maskColor become transparent. "Cannot add masked image." (-2).
    void addImage(HBITMAP bitmap, unsigned long maskColor);
    // "Cannot set image." (-3) for a bad index.
    void setImage(unsigned long index, HBITMAP bitmap);
    // New image size and count (new images are empty). "Cannot resize image list." (-4).
    void resize(unsigned long cx, unsigned long cy, unsigned long count);
    unsigned long size() const;
    void copyTo(ZuImageList& other) const;
    void destroy();
    HIMAGELIST getImageListHandle() const { return list; }
    operator HIMAGELIST() const { return list; }
    // The image at index (a GdkPixbuf owned by the list), or null.
    HBITMAP getImage(unsigned long index) const;
    // The same for a list known by its handle (null list: null), as controls keep them.
    static HBITMAP getImage(HIMAGELIST list, unsigned long index);

private:
    HIMAGELIST list = nullptr;
};

class ZuBitmap {
public:
    ZuBitmap() = default;
    // Opens (see open).
    explicit ZuBitmap(const char* path);
    // Creates from an image of the view (a GdkPixbuf) and an optional palette.
    ZuBitmap(HBITMAP bitmap, HPALETTE palette);
    ZuBitmap(const ZuBitmap&) = delete;
    ZuBitmap& operator=(const ZuBitmap&) = delete;
    virtual ~ZuBitmap();

    // Loads the file (all frames of an animation): PNG, JPEG, GIF or BMP of at most 64 megapixels
    // in all frames together. A path beginning with "$" is read through ZuFile (its exceptions
    // pass). Throws ZuBitmapException "Cannot load bitmap: <path>".
    void open(const char* path);
    // Loads the image from size bytes in memory; name is what getFilename and the exception
    // "Cannot load bitmap: <name>" tell.
    void load(const unsigned char* data, unsigned long size, const char* name);
    // By the lower-cased extension: "jpg" JPEG of the quality (0-100), "gif" GIF (at most 256
    // colours). Other extensions throw ZuBitmapException "Bitmap format is not supported for
    // saving!"; a failed write "Error while saving image!".
    void save(const char* path, unsigned long quality);
    // Throws ZuBitmapException "Cannot create bitmap." for a null bitmap.
    void create(HBITMAP bitmap, HPALETTE palette);
    // Scales to width by height; nothing without an image.
    void resample(unsigned long width, unsigned long height);
    void close();

    // COLORREF of the pixel (alpha dropped); 0 outside or without an image.
    unsigned long getPixel(unsigned long x, unsigned long y) const;
    void setPixel(unsigned long x, unsigned long y, unsigned long color);
    // 8 for a palette image, 32 with alpha, 24 without; 0 without an image.
    unsigned long getBPP() const;
    // The palette of a palette image (GIF). Throws ZuBitmapException "Cannot load palette from
    // bitmap." when there is none.
    void getPalette(ZuPalette& out) const;
    bool getColorKey(unsigned long& out) const;
    void setFrame(unsigned long index);
    // Milliseconds the current frame is shown; 0 for a still image.
    unsigned long getFrameDelay() const;
    // An opaque copy over black (or the colour key), made once and kept.
    HBITMAP getBitmapHandle();
    operator HBITMAP() { return getBitmapHandle(); }

    // Drawing into a view's drawing context (a cairo context); nothing with a null one.
    void toDevice(HDC dc, int x, int y) const;
    void toDevice(HDC dc, const RECT& source, const RECT& destination) const;
    // Into the parallelogram of 3 points (a 4th is ignored); other counts draw nothing.
    void toDevice(HDC dc, const POINT* points, unsigned long count, bool smooth) const;

    unsigned long getWidth() const;
    unsigned long getHeight() const;
    const char* getFilename() const { return filename; }
    unsigned long getFrameIdx() const { return frameIdx; }
    unsigned long getFrameCount() const { return frameCount; }
    bool isColorKey() const { return hasColorKey; }
    // The current frame as a GdkPixbuf (owned by the bitmap).
    HBITMAP getImage() const { return image; }

    // Icon resources: PNG data registered under an id (ZuWindow::setIcon, tray icons). The
    // program icon of our own is registered as PROGRAM_ICON at start-up.
    static constexpr unsigned long PROGRAM_ICON = 102;
    static void addIconResource(unsigned long id, const unsigned char* png, unsigned long size);
    // The icon as a GdkPixbuf owned by the table, or null.
    static HBITMAP findIconResource(unsigned long id);

private:
    void loadProperties(const unsigned char* data, std::size_t size);
    void dropCache();

    HBITMAP image = nullptr;
    HBITMAP cachedBitmap = nullptr;
    ZuString filename;
    unsigned long frameIdx = 0;
    unsigned long frameCount = 0;
    std::vector<HBITMAP> frames;
    std::vector<unsigned long> frameDelays;
    unsigned long colorKey = 0;
    bool hasColorKey = false;
    ZuPalette palette;
};
