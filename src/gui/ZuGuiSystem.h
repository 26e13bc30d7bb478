#pragma once
// ZuGuiSystem: plugs the window layer into the library's start-up. A desktop program calls
// install() before ZuSystem::startup; start-up then registers the library window class under the
// program name, the program icon (ZuBitmap::PROGRAM_ICON), the default font and the display
// devices, and chooses the view: the GTK view when a display can be opened, none (headless) when
// the environment variable ZU_GUI is "headless" or no display is there. ZuSystem's message boxes
// then show as dialogs of the view.

class ZuWindowView;

class ZuGuiSystem {
public:
    // Installs the hooks; call once, before ZuSystem::startup, on the thread that will run the
    // main message loop (the view runs there).
    static void install();
    // The view chosen at start-up (null: headless).
    static ZuWindowView* getView();
    // True when the GTK view runs.
    static bool isGraphical();

    ZuGuiSystem() = delete;
};
