#pragma once
// Small helpers where the library meets the operating system's text conventions:
// UTF-8 validation of paths handed to the OS and the system's text for an errno value.

#include <cstddef>
#include <string>

namespace os {

// True when the n bytes are strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(const char* bytes, std::size_t n);

// The length of the largest prefix of the length bytes, at most maxBytes long, that ends on a
// UTF-8 character boundary (a cut never splits a character).
std::size_t utf8Prefix(const char* text, std::size_t length, std::size_t maxBytes);

// The number of UTF-8 characters in the length bytes (continuation bytes are not counted).
std::size_t utf8Count(const char* text, std::size_t length);

// Checks a UTF-8 path before it is handed to the OS. False for a null pointer, invalid UTF-8 or a
// path of PATH_MAX bytes or more; callers treat a refused path exactly like a missing one.
bool isUsablePath(const char* utf8);

// The system's message text for an errno value (strerror_r). Unknown codes give the C library's
// own "Unknown error N" text; the text is never used as a format.
std::string errorText(int code);

// The calling thread's last system error code (errno).
int lastError();

}  // namespace os
