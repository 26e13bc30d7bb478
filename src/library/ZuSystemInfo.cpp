/*
 * Defines the one g_systemInfo object and the empty state it starts from.
 */
#include "ZuSystemInfo.h"

ZuSystemInfo g_systemInfo;

ZuSystemInfo::ZuSystemInfo() : instance(nullptr), currentCursorHandle(0), cursorActive(false) {}
