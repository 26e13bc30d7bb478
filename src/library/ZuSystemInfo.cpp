#include "ZuSystemInfo.h"

ZuSystemInfo g_systemInfo;

ZuSystemInfo::ZuSystemInfo() : currentCursorHandle(0), cursorActive(false) {}
