#pragma once
// Changes the view tests make to their virtual X server through connections of their own.

#include <string>

// True when the display of DISPLAY takes a client now (a connection opens).
bool displayAcceptsClients();

// Gives the key symbol (by name, "eacute") a keycode of its own on a spare key, once: xdotool
// then types it with that key instead of remapping a key for each character, which a busy
// client can read after the mapping was already undone (and so lose the character). False when
// there is no display or no spare key.
bool bindKeysymToSpareKey(const char* name);

// A display mode added to the first output of the X screen (the test's virtual screen) through
// an X connection of the test's own. The server keeps a mode a client made only while that
// client is connected, so the mode is offered while the object lives.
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
