#include "ZuSystemInfo.h"

ZuSystemInfo g_systemInfo;

ZuSystemInfo::ZuSystemInfo() : instance(nullptr), cursorActive(false) {}
