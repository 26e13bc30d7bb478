#pragma once
// ZuSystemControls: the window procedures of the system's window classes. Each keeps its model in
// the window record (ZuControlState) and answers the messages of its kind; user input from the
// view arrives as ZU_WM_VIEWINPUT. The edit, button, static, list box and combo box classes
// answer the full message sets the control classes use; the dialog class runs a dialog's
// procedure with the default dialog handling behind it.

#include "ZuWindowTypes.h"

#include <map>
#include <string>

class ZuString;

// User input from the view. Edit and combo box: lParam = a new ZuString* with the text typed
// (taken over by the procedure); for an edit, wParam = the caret's byte offset + 1 (0: at the
// end). Button: a click. List and combo box: wParam = the index chosen.
constexpr UINT ZU_WM_VIEWINPUT = 2030;

class ZuSystemControls {
public:
    // Puts every system class into the table.
    static void registerClasses(std::map<std::string, WNDPROC>& classes);

    // The procedure of the dialog class "#32770": the dialog procedure first; what it leaves
    // (result 0) gets the default dialog handling (WM_CLOSE posts IDCANCEL).
    static LRESULT dialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    static LRESULT editProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    // The text as an edit of the style takes it: every letter in upper case with ES_UPPERCASE,
    // in lower case with ES_LOWERCASE, else unchanged.
    static void applyLetterCase(ZuULong style, ZuString& text);
    // The rich-text class: the edit's messages, its text kept in runs of character formats
    // (ZuRichText), link detection with EN_LINK to the parent, and reading RTF (EM_STREAMIN).
    static LRESULT richEditProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    static LRESULT buttonProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    static LRESULT listBoxProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    static LRESULT comboBoxProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    // Static, status bar, toolbar, list view, trackbar, progress bar and tab: text and state
    // messages of the default procedure; their models are changed by their classes.
    static LRESULT plainProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    // Rebar: as plainProc, and the WM_COMMAND and WM_NOTIFY of the bands' controls go on to the
    // rebar's parent.
    static LRESULT rebarProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    ZuSystemControls() = delete;
};
