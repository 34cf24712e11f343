#include "zip_dir.h"

#include <algorithm>
#include <cstring>

namespace {

const uint32_t kEndSignature = 0x06054b50u;
const uint32_t kEntrySignature = 0x02014b50u;
const size_t kEndLen = 22;
const size_t kEntryLen = 46;
const size_t kCommentMax = 0xFFFF;

uint32_t Le16(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8);
}

uint32_t Le32(const unsigned char *p)
{
    // Le16 returns 32 bits, so the upper half can be shifted by 16 without loss.
    return Le16(p) | (Le16(p + 2) << 16);
}

}  // namespace

int MK_ListZip(const unsigned char *pucData, size_t uiLen, std::vector<MK_ZIP_ENTRY_S> *pvecEntries,
               std::string *pstrError)
{
    pvecEntries->clear();
    if (uiLen < kEndLen) {
        *pstrError = "too short for a zip archive";
        return -1;
    }
    /* The end record is the last one whose comment runs exactly to the end,
     * else the last one followed by zeros only (as a pipe pads it). */
    size_t uiEnd = 0, uiPadded = 0;
    bool bFound = false, bPadded = false;
    size_t uiLowest = (uiLen - kEndLen > kCommentMax) ? uiLen - kEndLen - kCommentMax : 0;
    for (size_t uiPos = uiLen - kEndLen + 1; uiPos-- > uiLowest;) {
        if (Le32(pucData + uiPos) != kEndSignature) {
            continue;
        }
        size_t uiCommentEnd = uiPos + kEndLen + Le16(pucData + uiPos + 20);
        if (uiCommentEnd == uiLen) {
            uiEnd = uiPos;
            bFound = true;
            break;
        }
        if (!bPadded && uiCommentEnd < uiLen &&
            std::all_of(pucData + uiCommentEnd, pucData + uiLen, [](unsigned char c) { return c == 0; })) {
            uiPadded = uiPos;
            bPadded = true;
        }
    }
    if (!bFound && bPadded) {
        uiEnd = uiPadded;
        bFound = true;
    }
    if (!bFound) {
        *pstrError = "no zip end record";
        return -1;
    }
    const unsigned char *pEnd = pucData + uiEnd;
    uint32_t uiCount = Le16(pEnd + 10);
    uint32_t uiDirLen = Le32(pEnd + 12);
    uint32_t uiDirOffset = Le32(pEnd + 16);
    if (Le16(pEnd + 4) != 0 || Le16(pEnd + 6) != 0 || Le16(pEnd + 8) != uiCount) {
        *pstrError = "a multi-part zip archive";
        return -1;
    }
    if (uiDirOffset == 0xFFFFFFFFu || uiCount == 0xFFFFu) {
        *pstrError = "a zip64 archive, not listed";
        return -1;
    }
    if (uiDirOffset > uiEnd || uiDirLen > uiEnd - uiDirOffset) {
        *pstrError = "central directory outside the archive";
        return -1;
    }
    size_t uiPos = uiDirOffset;
    size_t uiDirEnd = static_cast<size_t>(uiDirOffset) + uiDirLen;
    for (uint32_t i = 0; i < uiCount; i++) {
        if (uiDirEnd - uiPos < kEntryLen || Le32(pucData + uiPos) != kEntrySignature) {
            *pstrError = "central directory entry " + std::to_string(i) + " is damaged";
            return -1;
        }
        const unsigned char *pEntry = pucData + uiPos;
        size_t uiNameLen = Le16(pEntry + 28);
        size_t uiWhole = kEntryLen + uiNameLen + Le16(pEntry + 30) + Le16(pEntry + 32);
        if (uiWhole > uiDirEnd - uiPos) {
            *pstrError = "central directory entry " + std::to_string(i) + " runs past the directory";
            return -1;
        }
        MK_ZIP_ENTRY_S stEntry;
        stEntry.strName.assign(reinterpret_cast<const char *>(pEntry + kEntryLen), uiNameLen);
        stEntry.uiCompressed = Le32(pEntry + 20);
        stEntry.uiSize = Le32(pEntry + 24);
        pvecEntries->push_back(stEntry);
        uiPos += uiWhole;
    }
    return 0;
}
