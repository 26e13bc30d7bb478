#pragma once
// Fixed-width names the class library uses in its interfaces.
//
// The library's "ulong" is a 32-bit unsigned number on every platform. glibc already defines a
// 64-bit `ulong`, so the library spells its own as ZuULong.

#include <cstdint>

using uchar = unsigned char;
using ZuULong = std::uint32_t;
using ZuInt64 = std::int64_t;
using ZuUInt64 = std::uint64_t;
// A window of the desktop program's window layer: a never-reused id, 0 for none.
using ZuWindowHandle = std::uint64_t;
// The program's instance (the address its executable is loaded at), as the desktop start-up
// records it; null in a program that never recorded one.
using ZuInstanceHandle = const void*;
// A font's handle: the library's description of it (ZuFont), null for none.
using ZuFontHandle = void*;
// A mouse cursor: the number of a system cursor (ZuSystem::setCurrentCursor), 0 for none.
using ZuCursorHandle = std::uintptr_t;
