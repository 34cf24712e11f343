/*
 * Copies a text into a bounded buffer, turning each byte that is not printable ASCII, and the
 * backslash, into a visible escape.
 */
#include "common/update_escape.h"

#include <cstdio>
#include <cstring>

const char *UPDATE_EscapeTo(const char *pszText, char *pszOut, size_t uiOutLen)
{
    if (uiOutLen == 0) {
        return pszOut;
    }
    // The loop never fills the last byte, so this zeroing is what terminates the result wherever
    // it stops.
    memset(pszOut, 0, uiOutLen);
    if (pszText == nullptr) {
        snprintf(pszOut, uiOutLen, "%s", "(null)");
        return pszOut;
    }
    size_t uiUsed = 0;
    // Read as unsigned, so bytes from 0x80 up compare as large values and print as two hex digits:
    // 0x1B becomes \x1B.
    for (const unsigned char *pc = reinterpret_cast<const unsigned char *>(pszText); *pc != '\0'; pc++) {
        char szOne[5] = {0};
        switch (*pc) {
        case '\n':
            memcpy(szOne, "\\n", 2);
            break;
        case '\r':
            memcpy(szOne, "\\r", 2);
            break;
        case '\t':
            memcpy(szOne, "\\t", 2);
            break;
        case '\\':
            memcpy(szOne, "\\\\", 2);
            break;
        default:
            if (*pc < 0x20 || *pc > 0x7E) {
                snprintf(szOne, sizeof(szOne), "\\x%02X", static_cast<unsigned int>(*pc));
            } else {
                szOne[0] = static_cast<char>(*pc);
            }
            break;
        }
        size_t uiLen = strlen(szOne);
        // Leaves the loop with the terminator's byte still free: with 8 bytes and 5 used, a
        // two-character escape fits (7), a four-character one does not (9).
        if (uiUsed + uiLen >= uiOutLen) {
            break;
        }
        memcpy(pszOut + uiUsed, szOne, uiLen);
        uiUsed += uiLen;
    }
    return pszOut;
}

const char *UPDATE_Escape(const char *pszText, UPDATE_ESCAPED_S *pstOut)
{
    return UPDATE_EscapeTo(pszText, pstOut->szText, sizeof(pstOut->szText));
}
