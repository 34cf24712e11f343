#define UPDATE_LOG_MODULE "update_comm"
#include "custom/custom.h"

#include "common/func_io.h"
#include "common/update_log.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

/* The archive is unpacked as root by the board's unzip, which walks the local
 * records from the start of the file. So the central directory is read, every
 * local record it names is checked against it, and the records must follow
 * each other without gaps up to the directory: nothing is unpacked that was
 * not checked here. */

namespace {

#define ZIP_EOCD_SIG 0x06054b50u
#define ZIP_CDH_SIG 0x02014b50u
#define ZIP_LFH_SIG 0x04034b50u
#define ZIP_DD_SIG 0x08074b50u
#define ZIP_EOCD_LEN 22u
#define ZIP_CDH_LEN 46u
#define ZIP_LFH_LEN 30u
#define ZIP_COMMENT_MAX 0xFFFFu
#define ZIP_FLAG_DESCRIPTOR 0x0008u
#define ZIP_LINK_MAX 1023u
#define ARCHIVE_OEM_DIR "oem"

typedef struct {
    std::string strName;
    uint32_t uiLocal;      /* offset of the local record */
    uint32_t uiCompressed; /* data length */
    uint16_t usFlags;
    uint16_t usMethod;
    bool bLink;
    uint32_t uiEnd;        /* end of the local record, data descriptor included */
    std::string strTarget; /* a link's target */
} ZIP_ENTRY_S;

uint16_t Le16(const unsigned char *p)
{
    return (uint16_t)(p[0] | (p[1] << 8));
}

uint32_t Le32(const unsigned char *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

int ReadAt(int fd, std::vector<unsigned char> &vecBuf, uint64_t ulOffset, size_t uiLen)
{
    vecBuf.assign(uiLen, 0);
    ssize_t sRead = FUNC_PreadFull(fd, vecBuf.data(), uiLen, (off_t)ulOffset);
    return (sRead == (ssize_t)uiLen) ? 0 : -1;
}

/* Finds the end-of-central-directory record: the last signature whose
 * comment ends at the end of the file. */
int FindEnd(int fd, uint64_t ulSize, uint64_t *pulEnd, std::vector<unsigned char> &vecEnd)
{
    if (ulSize < ZIP_EOCD_LEN) {
        return -1;
    }
    uint64_t ulTail = std::min<uint64_t>(ulSize, ZIP_EOCD_LEN + ZIP_COMMENT_MAX);
    std::vector<unsigned char> vecTail;
    if (ReadAt(fd, vecTail, ulSize - ulTail, (size_t)ulTail) != 0) {
        return -1;
    }
    for (uint64_t i = ulTail - ZIP_EOCD_LEN + 1; i-- > 0;) {
        const unsigned char *p = vecTail.data() + i;
        if (Le32(p) == ZIP_EOCD_SIG && i + ZIP_EOCD_LEN + Le16(p + 20) == ulTail) {
            *pulEnd = ulSize - ulTail + i;
            vecEnd.assign(p, p + ZIP_EOCD_LEN);
            return 0;
        }
    }
    return -1;
}

std::vector<std::string> Split(const std::string &strPath)
{
    std::vector<std::string> vec;
    size_t uiStart = 0;
    while (uiStart <= strPath.size()) {
        size_t uiSlash = strPath.find('/', uiStart);
        if (uiSlash == std::string::npos) {
            uiSlash = strPath.size();
        }
        std::string strPart = strPath.substr(uiStart, uiSlash - uiStart);
        if (!strPart.empty() && strPart != ".") {
            vec.push_back(strPart);
        }
        uiStart = uiSlash + 1;
    }
    return vec;
}

std::string Join(const std::vector<std::string> &vec, size_t uiCount)
{
    std::string str;
    for (size_t i = 0; i < uiCount; i++) {
        str += (i ? "/" : "") + vec[i];
    }
    return str;
}

const char *CheckName(const std::string &strName)
{
    if (strName.empty() || strName.find('\0') != std::string::npos) {
        return "empty or NUL in name";
    }
    if (strName[0] == '/') {
        return "absolute name";
    }
    for (const std::string &strPart : Split(strName)) {
        if (strPart == "..") {
            return "\"..\" in name";
        }
    }
    return nullptr;
}

/* A link may only point into the oem directory, and only through real
 * directories: every link points at or below where the walk allows, so
 * links cannot be combined into a way out. */
const char *CheckLink(const ZIP_ENTRY_S &stEntry, const std::set<std::string> &setLinks)
{
    if (stEntry.strTarget.empty() || stEntry.strTarget[0] == '/') {
        return "link to an absolute or empty target";
    }
    std::vector<std::string> vecCur = Split(stEntry.strName);
    vecCur.pop_back();
    for (const std::string &strPart : Split(stEntry.strTarget)) {
        if (!vecCur.empty() && setLinks.count(Join(vecCur, vecCur.size())) != 0) {
            return "link target through another link";
        }
        if (strPart == "..") {
            if (vecCur.empty()) {
                return "link pointing out of the oem directory";
            }
            vecCur.pop_back();
        } else {
            vecCur.push_back(strPart);
        }
    }
    if (vecCur.empty() || vecCur[0] != ARCHIVE_OEM_DIR) {
        return "link pointing out of the oem directory";
    }
    return nullptr;
}

const char *CheckEntries(const std::vector<ZIP_ENTRY_S> &vecEntries, const ZIP_ENTRY_S **ppstBad)
{
    std::set<std::string> setLinks;
    for (const ZIP_ENTRY_S &stEntry : vecEntries) {
        *ppstBad = &stEntry;
        const char *pszWhy = CheckName(stEntry.strName);
        if (pszWhy != nullptr) {
            return pszWhy;
        }
        if (stEntry.bLink) {
            std::vector<std::string> vec = Split(stEntry.strName);
            if (vec.empty()) {
                return "link without a name";
            }
            setLinks.insert(Join(vec, vec.size()));
        }
    }
    for (const ZIP_ENTRY_S &stEntry : vecEntries) {
        *ppstBad = &stEntry;
        std::vector<std::string> vec = Split(stEntry.strName);
        for (size_t i = 1; i < vec.size(); i++) {
            if (setLinks.count(Join(vec, i)) != 0) {
                return "entry below a link";
            }
        }
        if (stEntry.bLink) {
            const char *pszWhy = CheckLink(stEntry, setLinks);
            if (pszWhy != nullptr) {
                return pszWhy;
            }
        }
    }
    *ppstBad = nullptr;
    return nullptr;
}

/* Reads the central directory into vecEntries; a reason when the archive
 * cannot be listed. */
const char *ReadDirectory(int fd, std::vector<ZIP_ENTRY_S> &vecEntries, uint32_t *puiDirStart)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return "not a regular file";
    }
    uint64_t ulSize = (uint64_t)st.st_size;
    uint64_t ulEnd = 0;
    std::vector<unsigned char> vecEnd;
    if (FindEnd(fd, ulSize, &ulEnd, vecEnd) != 0) {
        return "no zip end record";
    }
    const unsigned char *pe = vecEnd.data();
    uint16_t usDisk = Le16(pe + 4), usDirDisk = Le16(pe + 6);
    uint16_t usHere = Le16(pe + 8), usTotal = Le16(pe + 10);
    uint32_t uiDirSize = Le32(pe + 12), uiDirStart = Le32(pe + 16);
    if (usHere == 0xFFFF || usTotal == 0xFFFF || uiDirSize == 0xFFFFFFFFu || uiDirStart == 0xFFFFFFFFu) {
        return "zip64 archive";
    }
    if (usDisk != 0 || usDirDisk != 0 || usHere != usTotal) {
        return "multi-part archive";
    }
    if ((uint64_t)uiDirStart + uiDirSize != ulEnd) {
        return "central directory does not end at the end record";
    }
    std::vector<unsigned char> vecDir;
    if (ReadAt(fd, vecDir, uiDirStart, uiDirSize) != 0) {
        return "central directory unreadable";
    }
    size_t uiPos = 0;
    for (uint16_t i = 0; i < usTotal; i++) {
        if (uiPos + ZIP_CDH_LEN > vecDir.size() || Le32(&vecDir[uiPos]) != ZIP_CDH_SIG) {
            return "damaged central directory";
        }
        const unsigned char *p = &vecDir[uiPos];
        size_t uiNameLen = Le16(p + 28);
        size_t uiRecLen = ZIP_CDH_LEN + uiNameLen + Le16(p + 30) + Le16(p + 32);
        if (uiPos + uiRecLen > vecDir.size()) {
            return "damaged central directory";
        }
        ZIP_ENTRY_S stEntry;
        stEntry.strName.assign((const char *)p + ZIP_CDH_LEN, uiNameLen);
        stEntry.usFlags = Le16(p + 8);
        stEntry.usMethod = Le16(p + 10);
        stEntry.uiCompressed = Le32(p + 20);
        stEntry.uiLocal = Le32(p + 42);
        uint32_t uiMode = Le32(p + 38) >> 16;
        /* Whatever host the entry claims: link mode bits are taken as a link. */
        stEntry.bLink = S_ISLNK(uiMode);
        stEntry.uiEnd = 0;
        vecEntries.push_back(stEntry);
        uiPos += uiRecLen;
    }
    if (uiPos != vecDir.size()) {
        return "central directory holds more than its entries";
    }
    *puiDirStart = uiDirStart;
    return nullptr;
}

/* Checks each local record against its directory entry, takes the link
 * targets, and requires the records to cover the file up to the directory. */
const char *ReadLocalRecords(int fd, std::vector<ZIP_ENTRY_S> &vecEntries, uint32_t uiDirStart,
                             const ZIP_ENTRY_S **ppstBad)
{
    std::vector<unsigned char> vecBuf;
    for (ZIP_ENTRY_S &stEntry : vecEntries) {
        *ppstBad = &stEntry;
        if (ReadAt(fd, vecBuf, stEntry.uiLocal, ZIP_LFH_LEN) != 0 || Le32(vecBuf.data()) != ZIP_LFH_SIG) {
            return "no local record where the directory says";
        }
        uint64_t ulNameLen = Le16(&vecBuf[26]);
        uint64_t ulData = (uint64_t)stEntry.uiLocal + ZIP_LFH_LEN + ulNameLen + Le16(&vecBuf[28]);
        uint16_t usFlags = Le16(&vecBuf[6]);
        if (Le16(&vecBuf[8]) != stEntry.usMethod ||
            (usFlags & ZIP_FLAG_DESCRIPTOR) != (stEntry.usFlags & ZIP_FLAG_DESCRIPTOR)) {
            return "local record differs from the directory";
        }
        if (!(usFlags & ZIP_FLAG_DESCRIPTOR) && Le32(&vecBuf[18]) != stEntry.uiCompressed) {
            return "local record differs from the directory";
        }
        if (ReadAt(fd, vecBuf, (uint64_t)stEntry.uiLocal + ZIP_LFH_LEN, (size_t)ulNameLen) != 0 ||
            std::string((const char *)vecBuf.data(), (size_t)ulNameLen) != stEntry.strName) {
            return "local name differs from the directory";
        }
        uint64_t ulEnd = ulData + stEntry.uiCompressed;
        if (usFlags & ZIP_FLAG_DESCRIPTOR) {
            /* crc and two sizes, optionally after a signature */
            if (ReadAt(fd, vecBuf, ulEnd, 4) != 0) {
                return "data descriptor missing";
            }
            ulEnd += (Le32(vecBuf.data()) == ZIP_DD_SIG) ? 16 : 12;
        }
        if (ulEnd > uiDirStart) {
            return "record runs into the central directory";
        }
        stEntry.uiEnd = (uint32_t)ulEnd;
        if (stEntry.bLink) {
            if (stEntry.usMethod != 0 || stEntry.uiCompressed > ZIP_LINK_MAX) {
                return "link target not stored plainly";
            }
            if (ReadAt(fd, vecBuf, ulData, stEntry.uiCompressed) != 0) {
                return "link target unreadable";
            }
            stEntry.strTarget.assign((const char *)vecBuf.data(), vecBuf.size());
            if (stEntry.strTarget.find('\0') != std::string::npos) {
                return "NUL in link target";
            }
        }
    }
    *ppstBad = nullptr;
    std::vector<const ZIP_ENTRY_S *> vecOrder;
    for (const ZIP_ENTRY_S &stEntry : vecEntries) {
        vecOrder.push_back(&stEntry);
    }
    std::sort(vecOrder.begin(), vecOrder.end(),
              [](const ZIP_ENTRY_S *a, const ZIP_ENTRY_S *b) { return a->uiLocal < b->uiLocal; });
    uint32_t uiNext = 0;
    for (const ZIP_ENTRY_S *pstEntry : vecOrder) {
        if (pstEntry->uiLocal != uiNext) {
            *ppstBad = pstEntry;
            return "data outside the listed records";
        }
        uiNext = pstEntry->uiEnd;
    }
    if (uiNext != uiDirStart) {
        return "data outside the listed records";
    }
    return nullptr;
}

} // namespace

int UPDATE_CheckCustomArchive(const char *pszArchive)
{
    FdGuard fd(open(pszArchive, O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) {
        UPDATE_LOG("custom archive %s refused: cannot open it: %s\n", pszArchive, strerror(errno));
        return -1;
    }
    std::vector<ZIP_ENTRY_S> vecEntries;
    uint32_t uiDirStart = 0;
    const ZIP_ENTRY_S *pstBad = nullptr;
    const char *pszWhy = ReadDirectory(fd.Get(), vecEntries, &uiDirStart);
    if (pszWhy == nullptr) {
        pszWhy = ReadLocalRecords(fd.Get(), vecEntries, uiDirStart, &pstBad);
    }
    if (pszWhy == nullptr) {
        pszWhy = CheckEntries(vecEntries, &pstBad);
    }
    if (pszWhy == nullptr) {
        return 0;
    }
    if (pstBad != nullptr) {
        /* The name may hold anything: log it cut and with NULs shown as '?'. */
        char szName[128] = {0};
        size_t uiLen = std::min(pstBad->strName.size(), sizeof(szName) - 1);
        for (size_t i = 0; i < uiLen; i++) {
            szName[i] = (pstBad->strName[i] == '\0' || pstBad->strName[i] == '\n') ? '?' : pstBad->strName[i];
        }
        UPDATE_LOG("custom archive %s refused: %s: %s\n", pszArchive, pszWhy, szName);
    } else {
        UPDATE_LOG("custom archive %s refused: %s\n", pszArchive, pszWhy);
    }
    return -1;
}
