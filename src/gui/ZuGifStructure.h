#pragma once
// ZuGifStructure: the block structure of a GIF file, read before the image decoder sees it.
// It tells what the decoder does not (the global palette, the transparent index, the frames
// and their delays) and whether the file is sound enough to be decoded whole: every block
// complete, every frame a non-empty rectangle inside the logical screen, known block kinds only.
// The decoder's frame composing code must never see a frame that leaves the screen; a file that
// is not sound can still be read as its first image when that image is (firstImageOnly).

#include "ZuBitmap.h"

#include <cstddef>
#include <string>
#include <vector>

class ZuGifStructure {
public:
    // Reads the structure of n bytes at d. Never fails: isGif and isSound tell what was found.
    ZuGifStructure(const unsigned char* d, std::size_t n);

    // The data begins with a GIF signature ("GIF87a" or "GIF89a") and a logical screen.
    bool isGif() const { return gif; }
    // Every block up to the trailer (or the end of the data after a whole block) is complete and
    // every frame lies inside the logical screen.
    bool isSound() const { return sound; }
    // The first frame is complete and inside the logical screen.
    bool hasSoundFirstImage() const { return firstImageEnd != 0; }
    // A GIF of the header, the global palette, the first frame (with the extensions before it)
    // and the trailer; empty without a sound first image.
    std::string firstImageOnly() const;

    unsigned getScreenWidth() const { return screenWidth; }
    unsigned getScreenHeight() const { return screenHeight; }
    // The global palette, its depth in bits (0 without one) and the transparent index of the
    // first graphic control extension that sets one (-1: none).
    const std::vector<RGBQUAD>& getPalette() const { return palette; }
    ZuULong getDepth() const { return depth; }
    int getTransparent() const { return transparent; }
    // One delay (hundredths of a second) per frame read, in order.
    const std::vector<unsigned long>& getDelays() const { return delays; }

private:
    bool readExtension(std::size_t& at, unsigned long& pendingDelay);
    bool readImage(std::size_t& at);
    bool skipSubBlocks(std::size_t& at) const;

    const unsigned char* d;
    std::size_t n;
    bool gif = false;
    bool sound = false;
    unsigned screenWidth = 0;
    unsigned screenHeight = 0;
    std::vector<RGBQUAD> palette;
    ZuULong depth = 0;
    int transparent = -1;
    std::vector<unsigned long> delays;
    // Where the first frame ends (0: there is no sound one).
    std::size_t firstImageEnd = 0;
};
