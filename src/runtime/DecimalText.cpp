/*
 * Turns decimal text into an int without overflow, and separately tests for digits only, because
 * the conversion itself ignores trailing characters.
 */
#include "runtime/DecimalText.h"

#include <climits>

int decimalValue(const char* text)
{
    if (text == nullptr)
        return 0;
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    std::int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        // Clamping at 2147483648 after each digit keeps value far from 64-bit overflow, yet lets
        // "-2147483648" negate exactly to INT_MIN.
        if (value > static_cast<std::int64_t>(INT_MAX) + 1)
            value = static_cast<std::int64_t>(INT_MAX) + 1;
    }
    if (negative)
        return static_cast<int>(-value);
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

bool isDecimalNumber(const char* text)
{
    if (text == nullptr || *text == 0)
        return false;
    for (const char* p = text; *p != 0; ++p) {
        if (*p < '0' || *p > '9')
            return false;
    }
    return true;
}
