#pragma once
// Reading numbers from option values and host-list ports.

#include <cstdint>

// The decimal value of text as atoi reads it (leading blanks, one optional sign, the digits up to
// the first other character; 0 when there are none), saturated at the limits of int instead of
// overflowing. Null reads as 0.
int decimalValue(const char* text);

// True when text is one or more decimal digits and nothing else.
bool isDecimalNumber(const char* text);
