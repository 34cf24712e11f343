// Compares two version strings by turning each into a type string and a value string of fixed
// layout. VER_Parse reads a leading letter, a type, two value characters and then optional P, L
// and C segments in that order. Segments that are absent stay at '0', so the values line up and
// VER_Compare can order them as plain text.
#define UPDATE_LOG_MODULE "ver_cmp"
#include "package/ver_cmp.h"

#include <cstring>

#include "common/update_escape.h"
#include "common/update_log.h"

namespace {

/* A position at or past the end of the text reads as the end marker. */
char At(const char *pszText, size_t uiLen, size_t uiPos)
{
    return (uiPos < uiLen) ? pszText[uiPos] : '\0';
}

// The characters that may follow the leading part: the start of a segment, or the end of the text.
int IsMarker(char c)
{
    return c == '\0' || c == 'C' || c == 'L' || c == 'P';
}

// Ranks the leading letter from D, the lowest, to E and F. B and R share a rank, as do E and F, so
// versions differing only in that letter compare equal.
int LetterDigit(char c)
{
    switch (c) {
    case 'D': return 0;
    case 'A': return 1;
    case 'T': return 2;
    case 'C': return 3;
    case 'B':
    case 'R': return 4;
    case 'E':
    case 'F': return 5;
    default: return -1;
    }
}

// Copies exactly n characters without adding a terminator. Positions past the end of the text are
// written as '\0', which overwrites the '0' filling.
void CopyAt(char *pszOut, const char *pszText, size_t uiLen, size_t uiPos, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        pszOut[i] = At(pszText, uiLen, uiPos + i);
    }
}

}  // namespace

// Expects C, three type characters and two value characters. Without the C it leaves both outputs
// untouched, so the caller's '0' filling remains.
int VER_ParseTail(const char *pszText, char *pszValue, char *pszType)
{
    size_t uiLen = strlen(pszText);
    if (At(pszText, uiLen, 0) != 'C') {
        return 0;
    }
    CopyAt(pszType, pszText, uiLen, 1, 3);
    CopyAt(pszValue, pszText, uiLen, 4, 2);
    return 1;
}

// "R0105P03L02C00107" gives type "01001" and value "405030207": 4 for R, then 05, 03 for P, 02 for
// L and 07 for C. On a 0 return the outputs may be only partly filled.
int VER_Parse(const char *pszText, char *pszValue, char *pszType, int *piC, int *piLongForm)
{
    memset(pszValue, 0, VER_VALUE_LEN + 1);
    memset(pszValue, '0', VER_VALUE_LEN);
    memset(pszType, 0, VER_TYPE_LEN_MAX + 1);
    *piC = 0;
    size_t uiLen = strlen(pszText);
    int iDigit = LetterDigit(At(pszText, uiLen, 0));
    if (iDigit < 0) {
        return 0;
    }
    size_t uiTypeLen;
    // The marker's position tells the forms apart: "R0105P03" has it at index 5 and a
    // two-character type, "R01205P03" at index 6 and a three-character type.
    if (IsMarker(At(pszText, uiLen, 5))) {
        uiTypeLen = 2;
        *piLongForm = 0;
    } else if (IsMarker(At(pszText, uiLen, 6))) {
        uiTypeLen = 3;
        *piLongForm = 1;
    } else {
        return 0;
    }
    // Covers the type and the three characters of a C segment, so a version without one compares
    // as "000" there.
    memset(pszType, '0', uiTypeLen + 3);
    pszValue[0] = static_cast<char>('0' + iDigit);
    CopyAt(pszType, pszText, uiLen, 1, uiTypeLen);
    CopyAt(pszValue + 1, pszText, uiLen, 1 + uiTypeLen, 2);
    size_t uiPos = 3 + uiTypeLen;

    if (At(pszText, uiLen, uiPos) == 'P') {
        CopyAt(pszValue + 3, pszText, uiLen, uiPos + 1, 2);
        uiPos += 3;
        char c = At(pszText, uiLen, uiPos);
        if (c != '\0' && c != 'L' && c != 'C') {
            return 0;
        }
    }
    if (At(pszText, uiLen, uiPos) == 'L') {
        CopyAt(pszValue + 5, pszText, uiLen, uiPos + 1, 2);
        uiPos += 3;
        char c = At(pszText, uiLen, uiPos);
        if (c != '\0' && c != 'C') {
            return 0;
        }
        /* A C segment after L fills the fields but does not count as C. */
        if (c == 'C') {
            VER_ParseTail(pszText + uiPos, pszValue + 7, pszType + uiTypeLen);
        }
        return 1;
    }
    // Only C or the end of the text can stand here, as the checks above have turned away or
    // handled the rest.
    if (At(pszText, uiLen, uiPos) == 'C') {
        VER_ParseTail(pszText + uiPos, pszValue + 7, pszType + uiTypeLen);
        *piC = 1;
    }
    return 1;
}

// Gives 1 when the image is newer, -1 when it is older, the types differ or a pointer is null. 0
// means equal values but also a version that cannot be parsed, so callers cannot tell these apart.
int VER_Compare(const char *pszImageVersion, const char *pszBoardVersion)
{
    if (pszImageVersion == nullptr || pszBoardVersion == nullptr) {
        return -1;
    }
    size_t uiImgLen = strlen(pszImageVersion);
    size_t uiBrdLen = strlen(pszBoardVersion);
    // Decided before parsing, so a final T on either side gives 1 whatever the rest of the text
    // holds.
    if ((uiImgLen > 0 && pszImageVersion[uiImgLen - 1] == 'T') ||
        (uiBrdLen > 0 && pszBoardVersion[uiBrdLen - 1] == 'T')) {
        return 1;
    }
    char szImgValue[VER_VALUE_LEN + 1];
    char szImgType[VER_TYPE_LEN_MAX + 1];
    char szBrdValue[VER_VALUE_LEN + 1];
    char szBrdType[VER_TYPE_LEN_MAX + 1];
    int iImgC = 0;
    int iBrdC = 0;
    int iLongForm = 0;
    UPDATE_ESCAPED_S stImage;
    UPDATE_ESCAPED_S stBoard;
    if (!VER_Parse(pszImageVersion, szImgValue, szImgType, &iImgC, &iLongForm)) {
        UPDATE_LOG_PRINT("Invalid img version %s\n", UPDATE_Escape(pszImageVersion, &stImage));
        return 0;
    }
    if (!VER_Parse(pszBoardVersion, szBrdValue, szBrdType, &iBrdC, &iLongForm)) {
        UPDATE_LOG_PRINT("Invalid board version %s\n", UPDATE_Escape(pszBoardVersion, &stBoard));
        return 0;
    }
    UPDATE_LOG_PRINT("Image version %s (Type %s, Value %s, C %d), Board version %s (Type %s, Value %s, C %d)\n",
                     UPDATE_Escape(pszImageVersion, &stImage), szImgType, szImgValue, iImgC,
                     UPDATE_Escape(pszBoardVersion, &stBoard), szBrdType, szBrdValue,
                     iBrdC);
    size_t uiTypeLen = 5;
    size_t uiValueLen = 9;
    // When only the board counts as having a C segment, that segment is left out: image "R0105"
    // against board "R0105C00107" compares "01" and "4050000", which are equal. In the reverse
    // case the image's C part is compared with zeros.
    if (iImgC != iBrdC && iBrdC == 1) {
        uiTypeLen = 2;
        uiValueLen = 7;
    }
    // The board is parsed second, so this is the board's form.
    if (iLongForm) {
        uiTypeLen += 1;
    }
    if (strncmp(szImgType, szBrdType, uiTypeLen) != 0) {
        return -1;
    }
    // Text order equals number order for digits of fixed width, and earlier fields weigh more:
    // "R0105P03" (405030000) beats "R0105P02L09" (405020900).
    int iCmp = strncmp(szImgValue, szBrdValue, uiValueLen);
    return (iCmp > 0) ? 1 : ((iCmp < 0) ? -1 : 0);
}
