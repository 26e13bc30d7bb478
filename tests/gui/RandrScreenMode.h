#pragma once
// A display mode added to the first output of the X screen (the test's virtual screen) through
// an X connection of the test's own. The server keeps a mode a client made only while that
// client is connected, so the mode is offered while the object lives.

#include <string>

class RandrScreenMode {
public:
    // Adds a mode of width by height at the refresh rate (Hz).
    RandrScreenMode(unsigned width, unsigned height, unsigned refresh);
    ~RandrScreenMode();
    RandrScreenMode(const RandrScreenMode&) = delete;
    RandrScreenMode& operator=(const RandrScreenMode&) = delete;

    // The mode is offered.
    bool isAdded() const { return mode != 0; }
    // The root window's size as the server tells it now, "<width>x<height>".
    std::string rootSize() const;

private:
    void* display = nullptr;
    unsigned long output = 0;
    unsigned long mode = 0;
};
