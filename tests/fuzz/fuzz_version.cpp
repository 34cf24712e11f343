/* Version grammar and comparison: the image and installed versions are the
 * input's two NUL-separated texts. */
#include <cstring>
#include <string>

#include "fuzz_common.h"
#include "package/ver_cmp.h"

FUZZ_QUIET_INITIALIZE()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t uiLen)
{
    std::string strAll(reinterpret_cast<const char *>(pucData), uiLen);
    size_t uiNul = strAll.find('\0');
    std::string strImage = strAll.substr(0, uiNul);
    std::string strBoard = (uiNul == std::string::npos) ? std::string() : strAll.substr(uiNul + 1);
    strBoard = strBoard.substr(0, strBoard.find('\0'));

    int iCmp = VER_Compare(strImage.c_str(), strBoard.c_str());
    if (iCmp < -1 || iCmp > 1) {
        abort();
    }
    char szValue[VER_VALUE_LEN + 1];
    char szType[VER_TYPE_LEN_MAX + 1];
    int iC = 0;
    int iLong = 0;
    /* Fields may hold end markers where the text was short, but never
     * run past their terminators. */
    if (VER_Parse(strImage.c_str(), szValue, szType, &iC, &iLong) == 1 &&
        (szValue[VER_VALUE_LEN] != '\0' || szType[VER_TYPE_LEN_MAX] != '\0' || (iC != 0 && iC != 1))) {
        abort();
    }
    char szTail[4] = {0};
    char szTailValue[3] = {0};
    VER_ParseTail(strImage.c_str(), szTailValue, szTail);
    /* A text against itself never ranks below. */
    if (VER_Compare(strImage.c_str(), strImage.c_str()) < 0 && !strImage.empty()) {
        char szType2[VER_TYPE_LEN_MAX + 1];
        char szValue2[VER_VALUE_LEN + 1];
        if (VER_Parse(strImage.c_str(), szValue2, szType2, &iC, &iLong) == 1) {
            abort();
        }
    }
    return 0;
}
