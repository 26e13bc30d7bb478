#pragma once
// The window layer's basic types and message numbers: window and menu handles, message
// parameters, rectangles, the window-procedure signature and the message, style and notification
// numbers that windows, dialogs and controls exchange. The numbers keep the values the dialog
// resources and the desktop program were written against, so a message or style read from a
// template means the same thing here.

#include "ZuTypes.h"

#include <cstdint>

// A window: a never-reused id of the window layer, 0 for none.
using HWND = ZuWindowHandle;
// A menu: a never-reused id of the menu table, 0 for none.
using HMENU = std::uint64_t;
// Graphics objects of the view (brush, font, palette, bitmap, image list, icon, device context):
// pointers owned by the graphics classes, null for none.
using HBRUSH = void*;
using HFONT = void*;
using HPALETTE = void*;
using HBITMAP = void*;
using HIMAGELIST = void*;
using HDC = void*;
using COLORREF = ZuULong;
// A mouse cursor: the number of a system cursor (ZuSystem::setCurrentCursor), 0 for none.
using HCURSOR = ZuCursorHandle;

// Message parameters are wide enough for a pointer.
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using UINT = unsigned int;

using WNDPROC = LRESULT (*)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

struct RECT {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

struct POINT {
    int x = 0;
    int y = 0;
};

// One queued message, as GetMessage returns it.
struct ZuMessage {
    HWND window = 0;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
};

// The header of a WM_NOTIFY message.
struct NMHDR {
    HWND hwndFrom = 0;
    std::uintptr_t idFrom = 0;
    int code = 0;
};

constexpr COLORREF RGB(unsigned r, unsigned g, unsigned b)
{
    return (r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16);
}
constexpr unsigned LOWORD(std::uintptr_t v) { return static_cast<unsigned>(v & 0xFFFF); }
constexpr unsigned HIWORD(std::uintptr_t v) { return static_cast<unsigned>((v >> 16) & 0xFFFF); }
constexpr LPARAM MAKELPARAM(unsigned low, unsigned high)
{
    return static_cast<LPARAM>((low & 0xFFFF) | ((high & 0xFFFF) << 16));
}
constexpr WPARAM MAKEWPARAM(unsigned low, unsigned high)
{
    return static_cast<WPARAM>((low & 0xFFFF) | ((high & 0xFFFF) << 16));
}
// The signed 16-bit halves of a mouse position.
constexpr int GET_X_LPARAM(LPARAM v) { return static_cast<std::int16_t>(v & 0xFFFF); }
constexpr int GET_Y_LPARAM(LPARAM v) { return static_cast<std::int16_t>((v >> 16) & 0xFFFF); }

// Window messages.
constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_MOVE = 0x0003;
constexpr UINT WM_SIZE = 0x0005;
constexpr UINT WM_SETFOCUS = 0x0007;
constexpr UINT WM_KILLFOCUS = 0x0008;
constexpr UINT WM_ENABLE = 0x000A;
constexpr UINT WM_SETTEXT = 0x000C;
constexpr UINT WM_GETTEXT = 0x000D;
constexpr UINT WM_GETTEXTLENGTH = 0x000E;
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUERYENDSESSION = 0x0011;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_ERASEBKGND = 0x0014;
constexpr UINT WM_SHOWWINDOW = 0x0018;
constexpr UINT WM_SETCURSOR = 0x0020;
constexpr UINT WM_SETFONT = 0x0030;
constexpr UINT WM_GETFONT = 0x0031;
constexpr UINT WM_NOTIFY = 0x004E;
constexpr UINT WM_SETICON = 0x0080;
constexpr UINT WM_NCCREATE = 0x0081;
constexpr UINT WM_NCDESTROY = 0x0082;
constexpr UINT WM_NCPAINT = 0x0085;
constexpr UINT WM_GETDLGCODE = 0x0087;
constexpr UINT WM_KEYDOWN = 0x0100;
constexpr UINT WM_KEYUP = 0x0101;
constexpr UINT WM_CHAR = 0x0102;
constexpr UINT WM_SYSKEYDOWN = 0x0104;
constexpr UINT WM_SYSKEYUP = 0x0105;
constexpr UINT WM_SYSCHAR = 0x0106;
constexpr UINT WM_INITDIALOG = 0x0110;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_HSCROLL = 0x0114;
constexpr UINT WM_VSCROLL = 0x0115;
constexpr UINT WM_CTLCOLOREDIT = 0x0133;
constexpr UINT WM_CTLCOLORDLG = 0x0136;
constexpr UINT WM_CTLCOLORSTATIC = 0x0138;
constexpr UINT WM_MOUSEMOVE = 0x0200;
constexpr UINT WM_LBUTTONDOWN = 0x0201;
constexpr UINT WM_LBUTTONUP = 0x0202;
constexpr UINT WM_LBUTTONDBLCLK = 0x0203;
constexpr UINT WM_RBUTTONDOWN = 0x0204;
constexpr UINT WM_RBUTTONUP = 0x0205;
constexpr UINT WM_MOUSELEAVE = 0x02A3;
constexpr UINT WM_USER = 0x0400;

// The library's private messages: the user message (wParam and lParam passed through) and the
// binding message (lParam = the ZuWindow::EventHandler*).
constexpr UINT ZU_WM_USERMESSAGE = 2024;
constexpr UINT ZU_WM_BIND = 2025;

// Window styles and extended styles.
constexpr ZuULong WS_OVERLAPPED = 0x00000000;
constexpr ZuULong WS_POPUP = 0x80000000;
constexpr ZuULong WS_CHILD = 0x40000000;
constexpr ZuULong WS_MINIMIZE = 0x20000000;
constexpr ZuULong WS_VISIBLE = 0x10000000;
constexpr ZuULong WS_DISABLED = 0x08000000;
constexpr ZuULong WS_CLIPSIBLINGS = 0x04000000;
constexpr ZuULong WS_CLIPCHILDREN = 0x02000000;
constexpr ZuULong WS_MAXIMIZE = 0x01000000;
constexpr ZuULong WS_CAPTION = 0x00C00000;
constexpr ZuULong WS_BORDER = 0x00800000;
constexpr ZuULong WS_VSCROLL = 0x00200000;
constexpr ZuULong WS_HSCROLL = 0x00100000;
constexpr ZuULong WS_SYSMENU = 0x00080000;
constexpr ZuULong WS_THICKFRAME = 0x00040000;
constexpr ZuULong WS_GROUP = 0x00020000;
constexpr ZuULong WS_TABSTOP = 0x00010000;
constexpr ZuULong WS_MINIMIZEBOX = 0x00020000;
constexpr ZuULong WS_MAXIMIZEBOX = 0x00010000;
constexpr ZuULong WS_OVERLAPPEDWINDOW = 0x00CF0000;
constexpr ZuULong WS_EX_TOPMOST = 0x00000008;
constexpr ZuULong WS_EX_TOOLWINDOW = 0x00000080;
constexpr ZuULong WS_EX_CLIENTEDGE = 0x00000200;
constexpr ZuULong WS_EX_CONTROLPARENT = 0x00010000;
constexpr ZuULong WS_EX_APPWINDOW = 0x00040000;
// Dialog styles.
constexpr ZuULong DS_MODALFRAME = 0x80;
constexpr ZuULong DS_SETFOREGROUND = 0x200;
constexpr ZuULong DS_CENTER = 0x800;

// Edit styles and messages.
constexpr ZuULong ES_LEFT = 0x0000;
constexpr ZuULong ES_MULTILINE = 0x0004;
constexpr ZuULong ES_UPPERCASE = 0x0008;
constexpr ZuULong ES_LOWERCASE = 0x0010;
constexpr ZuULong ES_PASSWORD = 0x0020;
constexpr ZuULong ES_AUTOVSCROLL = 0x0040;
constexpr ZuULong ES_AUTOHSCROLL = 0x0080;
constexpr ZuULong ES_READONLY = 0x0800;
constexpr ZuULong ES_WANTRETURN = 0x1000;
constexpr ZuULong ES_SUNKEN = 0x4000;
constexpr UINT EM_GETSEL = 0x00B0;
constexpr UINT EM_SETSEL = 0x00B1;
constexpr UINT EM_SCROLLCARET = 0x00B7;
constexpr UINT EM_REPLACESEL = 0x00C2;
constexpr UINT EM_SETLIMITTEXT = 0x00C5;
constexpr UINT EM_SETREADONLY = 0x00CF;
constexpr UINT EM_GETLIMITTEXT = 0x00D5;
constexpr unsigned EN_CHANGE = 0x0300;
constexpr unsigned EN_KILLFOCUS = 0x0200;
constexpr unsigned EN_SETFOCUS = 0x0100;

// Button styles, messages, states and notifications.
constexpr ZuULong BS_PUSHBUTTON = 0;
constexpr ZuULong BS_DEFPUSHBUTTON = 1;
constexpr ZuULong BS_CHECKBOX = 2;
constexpr ZuULong BS_AUTOCHECKBOX = 3;
constexpr ZuULong BS_RADIOBUTTON = 4;
constexpr ZuULong BS_AUTORADIOBUTTON = 9;
constexpr ZuULong BS_TYPEMASK = 0xF;
constexpr UINT BM_GETCHECK = 0x00F0;
constexpr UINT BM_SETCHECK = 0x00F1;
constexpr UINT BM_GETSTATE = 0x00F2;
constexpr UINT BM_SETSTATE = 0x00F3;
constexpr UINT BM_CLICK = 0x00F5;
constexpr unsigned BST_UNCHECKED = 0;
constexpr unsigned BST_CHECKED = 1;
constexpr unsigned BST_PUSHED = 4;
constexpr unsigned BST_FOCUS = 8;
constexpr unsigned BN_CLICKED = 0;

// List box and combo box.
constexpr ZuULong LBS_SORT = 0x0002;
constexpr ZuULong CBS_DROPDOWN = 0x0002;
constexpr ZuULong CBS_DROPDOWNLIST = 0x0003;
constexpr ZuULong CBS_SORT = 0x0100;
constexpr UINT LB_ADDSTRING = 0x0180;
constexpr UINT LB_INSERTSTRING = 0x0181;
constexpr UINT LB_DELETESTRING = 0x0182;
constexpr UINT LB_RESETCONTENT = 0x0184;
constexpr UINT LB_SETCURSEL = 0x0186;
constexpr UINT LB_GETCURSEL = 0x0188;
constexpr UINT LB_GETTEXT = 0x0189;
constexpr UINT LB_GETTEXTLEN = 0x018A;
constexpr UINT LB_GETCOUNT = 0x018B;
constexpr UINT LB_GETITEMDATA = 0x0199;
constexpr UINT LB_SETITEMDATA = 0x019A;
constexpr UINT LB_FINDSTRINGEXACT = 0x01A2;
constexpr UINT CB_ADDSTRING = 0x0143;
constexpr UINT CB_DELETESTRING = 0x0144;
constexpr UINT CB_GETCOUNT = 0x0146;
constexpr UINT CB_GETCURSEL = 0x0147;
constexpr UINT CB_GETLBTEXT = 0x0148;
constexpr UINT CB_GETLBTEXTLEN = 0x0149;
constexpr UINT CB_INSERTSTRING = 0x014A;
constexpr UINT CB_RESETCONTENT = 0x014B;
constexpr UINT CB_SETCURSEL = 0x014E;
constexpr UINT CB_GETITEMDATA = 0x0150;
constexpr UINT CB_SETITEMDATA = 0x0151;
constexpr UINT CB_FINDSTRINGEXACT = 0x0158;
constexpr unsigned LBN_SELCHANGE = 1;
constexpr unsigned CBN_SELCHANGE = 1;
// "Not found" and "no selection" of list and combo boxes: all bits set.
constexpr LRESULT LB_ERR = -1;
constexpr LRESULT CB_ERR = -1;

// List view styles: the view (icon, report, small icon, list) and its options.
constexpr ZuULong LVS_ICON = 0x0000;
constexpr ZuULong LVS_REPORT = 0x0001;
constexpr ZuULong LVS_SMALLICON = 0x0002;
constexpr ZuULong LVS_LIST = 0x0003;
constexpr ZuULong LVS_TYPEMASK = 0x0003;
constexpr ZuULong LVS_SINGLESEL = 0x0004;
constexpr ZuULong LVS_SHOWSELALWAYS = 0x0008;
constexpr ZuULong LVS_NOSORTHEADER = 0x8000;

// Trackbar styles: tick marks at every tick frequency (else at the ends only), a selection range.
constexpr ZuULong TBS_AUTOTICKS = 0x0001;
constexpr ZuULong TBS_ENABLESELRANGE = 0x0020;

// Size kinds of WM_SIZE, dialog codes, keys and dialog command ids.
constexpr unsigned SIZE_RESTORED = 0;
constexpr unsigned SIZE_MINIMIZED = 1;
constexpr unsigned SIZE_MAXIMIZED = 2;
constexpr LRESULT DLGC_WANTALLKEYS = 4;
constexpr unsigned VK_BACK = 0x08;
constexpr unsigned VK_TAB = 0x09;
constexpr unsigned VK_RETURN = 0x0D;
constexpr unsigned VK_SHIFT = 0x10;
constexpr unsigned VK_CONTROL = 0x11;
constexpr unsigned VK_MENU = 0x12;
constexpr unsigned VK_ESCAPE = 0x1B;
constexpr unsigned VK_SPACE = 0x20;
constexpr unsigned VK_PRIOR = 0x21;
constexpr unsigned VK_NEXT = 0x22;
constexpr unsigned VK_END = 0x23;
constexpr unsigned VK_HOME = 0x24;
constexpr unsigned VK_LEFT = 0x25;
constexpr unsigned VK_UP = 0x26;
constexpr unsigned VK_RIGHT = 0x27;
constexpr unsigned VK_DOWN = 0x28;
constexpr unsigned VK_INSERT = 0x2D;
constexpr unsigned VK_DELETE = 0x2E;
constexpr unsigned VK_F1 = 0x70;
// The mouse is in the client area (low word of WM_SETCURSOR's lParam).
constexpr unsigned HTCLIENT = 1;
// Accelerator flags: the key is a virtual key (else a character) and the modifiers it needs.
constexpr unsigned char FVIRTKEY = 0x01;
constexpr unsigned char FSHIFT = 0x04;
constexpr unsigned char FCONTROL = 0x08;
constexpr unsigned char FALT = 0x10;
constexpr unsigned IDOK = 1;
constexpr unsigned IDCANCEL = 2;

// Indices of getWindowLong / setWindowLong.
constexpr int GWL_WNDPROC = -4;
constexpr int GWL_ID = -12;
constexpr int GWL_STYLE = -16;
constexpr int GWL_EXSTYLE = -20;
constexpr int GWL_USERDATA = -21;
