#pragma once
// Base64 (RFC 4648, standard alphabet "A-Za-z0-9+/", padding "=") for the credentials of HTTP
// Basic authentication.
//
// Decoding is lenient on purpose: it takes the leading bytes that belong to the alphabet and
// stops at the first byte that does not ("=", a space, NUL, anything else), without padding
// checks. Every function is thread-safe and never reads past the NUL of its text or writes past
// the output size it is given.

#include "ZuString.h"
#include "ZuTypes.h"

// Output size base64Decode needs for text (the decoded bytes and a NUL): with n leading alphabet
// bytes, ((n + 3) / 4) * 3 + 1; at least 1. text may be null (counts as empty).
int base64DecodeLen(const char* text);

// Decodes the leading alphabet bytes of text into output, which must hold base64DecodeLen(text)
// bytes, and writes a NUL behind them. Returns the number of decoded bytes (the NUL not counted).
int base64Decode(uchar* output, const char* text);

// As above, but never writes more than outputSize bytes (NUL included): decoding stops early when
// the output is full. outputSize 0 writes nothing and returns 0.
int base64Decode(uchar* output, ZuULong outputSize, const char* text);

// Decodes text into out (out's length = the decoded byte count; it may hold NUL bytes).
// Returns the decoded byte count. Throws ZuMemoryException on exhaustion.
ZuULong base64Decode(const char* text, ZuString& out);

// Output size base64Encode needs for n bytes: ((n + 2) / 3) * 4 + 1 (the NUL included).
int base64EncodeLen(int n);

// Encodes count bytes into output (base64EncodeLen(count) bytes) with "=" padding and a NUL.
// Returns the encoded length + 1. A negative count encodes nothing.
int base64Encode(char* output, const uchar* bytes, int count);
