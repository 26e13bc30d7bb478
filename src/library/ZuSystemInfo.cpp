#include "ZuSystemInfo.h"

ZuSystemInfo g_systemInfo;

ZuSystemInfo::ZuSystemInfo() : cursorActive(false) {}
