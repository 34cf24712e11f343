#define UPDATE_LOG_MODULE "update_comm"
#include "custom/custom.h"

#include "common/func_io.h"
#include "common/update_log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

/* The archive is unpacked as root by the board's unzip, which walks the local
 * records from the start of the file and takes sizes and modes from the
 * directory or the records as it sees fit. So only an archive that every
 * reader reads alike passes: one end record near the end, followed by nothing
 * but its comment and zero padding, the directory listing the records in
 * their order without gaps, sizes, checksums and flags equal wherever they
 * are stated, plain names without duplicates. What was unpacked is compared
 * with the listing afterwards all the same. */

namespace {

#define ZIP_EOCD_SIG 0x06054b50u
#define ZIP_CDH_SIG 0x02014b50u
#define ZIP_LFH_SIG 0x04034b50u
#define ZIP_DD_SIG 0x08074b50u
#define ZIP_EOCD_LEN 22u
#define ZIP_CDH_LEN 46u
#define ZIP_LFH_LEN 30u
#define ZIP_COMMENT_MAX 0xFFFFu
/* Some readers look for the end record in the file's last 16 KiB only. */
#define ZIP_END_WITHIN 16384u
#define ZIP_FLAG_DESCRIPTOR 0x0008u
/* deflate options, data descriptor, UTF-8 names: nothing that changes how
 * the bytes are read */
#define ZIP_FLAGS_ALLOWED 0x080Eu
#define ZIP_METHOD_STORED 0u
#define ZIP_METHOD_DEFLATE 8u
#define ZIP_DOS_DIR 0x10u
#define ZIP_HOST_UNIX 3u
#define ZIP_NAME_MAX 255u
#define ZIP_LINK_MAX 1023u
/* What zlib and Java's deflater make of nothing: a directory entry stored
 * "deflated" carries these bytes. */
#define ZIP_DEFLATED_NOTHING "\x03\x00"
#define ZIP_DEFLATED_NOTHING_LEN 2u
#define ARCHIVE_OEM_DIR "oem"

enum { ZIP_FILE = 'f', ZIP_DIR = 'd', ZIP_LINK = 'l' };

typedef struct {
    std::string strName;   /* as the directory gives it */
    std::string strPath;   /* without a directory's trailing '/' */
    uint32_t uiLocal;      /* offset of the local record */
    uint32_t uiCompressed; /* data length */
    uint32_t uiSize;       /* unpacked length */
    uint32_t uiCrc;
    uint16_t usFlags;
    uint16_t usMethod;
    char cType;            /* ZIP_FILE, ZIP_DIR or ZIP_LINK */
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

bool HasEndSignature(const unsigned char *p, size_t uiLen)
{
    for (size_t i = 0; i + 4 <= uiLen; i++) {
        if (Le32(p + i) == ZIP_EOCD_SIG) {
            return true;
        }
    }
    return false;
}

bool AllZero(const unsigned char *p, size_t uiLen)
{
    return std::all_of(p, p + uiLen, [](unsigned char c) { return c == 0; });
}

/* The end record is the one whose comment ends the file, or failing that
 * the last one whose comment is followed by zeros only (a block-padded
 * pipe). Nothing after it may look like another end record, so readers
 * that take the last signature, the first plausible one or the one a
 * comment ends all agree. *pulEnd is its offset in the file. */
const char *FindEnd(int fd, uint64_t ulSize, std::vector<unsigned char> &vecEnd, uint64_t *pulEnd)
{
    if (ulSize < ZIP_EOCD_LEN) {
        return "no zip end record";
    }
    uint64_t ulTail = std::min<uint64_t>(ulSize, ZIP_EOCD_LEN + ZIP_COMMENT_MAX);
    std::vector<unsigned char> vecTail;
    if (ReadAt(fd, vecTail, ulSize - ulTail, (size_t)ulTail) != 0) {
        return "no zip end record";
    }
    const unsigned char *pt = vecTail.data();
    uint64_t ulExact = ulTail, ulPadded = ulTail;
    bool bDataAfter = false;
    for (uint64_t i = ulTail - ZIP_EOCD_LEN + 1; i-- > 0 && ulExact == ulTail;) {
        if (Le32(pt + i) != ZIP_EOCD_SIG) {
            continue;
        }
        uint64_t ulCommentEnd = i + ZIP_EOCD_LEN + Le16(pt + i + 20);
        if (ulCommentEnd == ulTail) {
            ulExact = i;
        } else if (ulCommentEnd < ulTail && ulPadded == ulTail) {
            if (AllZero(pt + ulCommentEnd, (size_t)(ulTail - ulCommentEnd))) {
                ulPadded = i;
            } else {
                bDataAfter = true;
            }
        }
    }
    uint64_t ulAt = (ulExact != ulTail) ? ulExact : ulPadded;
    if (ulAt == ulTail) {
        return bDataAfter ? "bytes other than zeros after the end record" : "no zip end record";
    }
    if (HasEndSignature(pt + ulAt + 1, (size_t)(ulTail - ulAt - 1))) {
        return "more than one end record";
    }
    if (ulTail - ulAt > ZIP_END_WITHIN) {
        return "comment or padding after the end record longer than 16 KiB";
    }
    vecEnd.assign(pt + ulAt, pt + ulAt + ZIP_EOCD_LEN);
    *pulEnd = ulSize - ulTail + ulAt;
    return nullptr;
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

/* Only names every reader spells the same way: no "." or empty parts, a
 * single trailing '/' for directories. */
const char *CheckName(const std::string &strName)
{
    if (strName.empty() || strName.find('\0') != std::string::npos) {
        return "empty or NUL in name";
    }
    if (strName.size() > ZIP_NAME_MAX) {
        return "name too long";
    }
    if (strName[0] == '/') {
        return "absolute name";
    }
    /* a separator to some readers, a plain character to the board's unzip,
     * which never puts oem\x into the oem directory */
    if (strName.find('\\') != std::string::npos) {
        return "backslash in name";
    }
    std::vector<std::string> vecParts = Split(strName);
    for (const std::string &strPart : vecParts) {
        if (strPart == "..") {
            return "\"..\" in name";
        }
    }
    std::string strPlain = Join(vecParts, vecParts.size());
    if (strName != strPlain && strName != strPlain + "/") {
        return "name not in plain form";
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
    std::set<std::string> setLinks, setNotDirs, setPaths;
    for (const ZIP_ENTRY_S &stEntry : vecEntries) {
        *ppstBad = &stEntry;
        if (!setPaths.insert(stEntry.strPath).second) {
            return "duplicate name";
        }
        if (stEntry.strPath == ARCHIVE_OEM_DIR && stEntry.cType != ZIP_DIR) {
            return "oem is not a directory";
        }
        if (stEntry.cType == ZIP_LINK) {
            setLinks.insert(stEntry.strPath);
        }
        if (stEntry.cType != ZIP_DIR) {
            setNotDirs.insert(stEntry.strPath);
        }
    }
    for (const ZIP_ENTRY_S &stEntry : vecEntries) {
        *ppstBad = &stEntry;
        std::vector<std::string> vec = Split(stEntry.strPath);
        for (size_t i = 1; i < vec.size(); i++) {
            if (setLinks.count(Join(vec, i)) != 0) {
                return "entry below a link";
            }
            if (setNotDirs.count(Join(vec, i)) != 0) {
                return "entry below a file";
            }
        }
        if (stEntry.cType == ZIP_LINK) {
            const char *pszWhy = CheckLink(stEntry, setLinks);
            if (pszWhy != nullptr) {
                return pszWhy;
            }
        }
    }
    *ppstBad = nullptr;
    return nullptr;
}

/* The entry's kind from its mode and name, which must agree; a reason when
 * they do not or the entry is of another kind. */
const char *EntryType(ZIP_ENTRY_S &stEntry, uint32_t uiAttr, bool bUnixHost)
{
    uint32_t uiType = (uiAttr >> 16) & S_IFMT;
    bool bDirName = stEntry.strName.back() == '/';
    /* unzip takes the mode only from archives made on Unix: elsewhere a mode
     * that names a link makes a plain file there and a link in other readers. */
    if (!bUnixHost) {
        if (uiType != 0 && uiType != S_IFREG && uiType != S_IFDIR) {
            return "link or special mode from an archive not made on Unix";
        }
        uiType = 0;
    }
    if (uiType == S_IFLNK) {
        stEntry.cType = ZIP_LINK;
    } else if (uiType == S_IFDIR || (uiType == 0 && bDirName)) {
        stEntry.cType = ZIP_DIR;
    } else if (uiType == S_IFREG || uiType == 0) {
        stEntry.cType = ZIP_FILE;
    } else {
        return "special file";
    }
    if (bDirName != (stEntry.cType == ZIP_DIR) || ((uiAttr & ZIP_DOS_DIR) && stEntry.cType != ZIP_DIR)) {
        return "name and mode disagree on the kind of entry";
    }
    if (stEntry.cType == ZIP_DIR && stEntry.uiSize != 0) {
        return "directory with data";
    }
    /* the bytes themselves are compared with the local record */
    if (stEntry.cType == ZIP_DIR && stEntry.uiCompressed != 0 &&
        !(stEntry.usMethod == ZIP_METHOD_DEFLATE && stEntry.uiCompressed == ZIP_DEFLATED_NOTHING_LEN)) {
        return "directory with data";
    }
    return nullptr;
}

/* Reads the central directory into vecEntries; a reason when the archive
 * cannot be listed or one of its entries is not plain. */
const char *ReadDirectory(int fd, std::vector<ZIP_ENTRY_S> &vecEntries, uint32_t *puiDirStart,
                          const ZIP_ENTRY_S **ppstBad)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return "not a regular file";
    }
    uint64_t ulSize = (uint64_t)st.st_size;
    std::vector<unsigned char> vecEnd;
    uint64_t ulEnd = 0;
    const char *pszWhy = FindEnd(fd, ulSize, vecEnd, &ulEnd);
    if (pszWhy != nullptr) {
        return pszWhy;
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
    if (HasEndSignature(vecDir.data(), vecDir.size())) {
        return "more than one end record";
    }
    size_t uiPos = 0;
    vecEntries.reserve(usTotal);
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
        vecEntries.emplace_back();
        ZIP_ENTRY_S &stEntry = vecEntries.back();
        *ppstBad = &stEntry;
        stEntry.strName.assign((const char *)p + ZIP_CDH_LEN, uiNameLen);
        stEntry.usFlags = Le16(p + 8);
        stEntry.usMethod = Le16(p + 10);
        stEntry.uiCrc = Le32(p + 16);
        stEntry.uiCompressed = Le32(p + 20);
        stEntry.uiSize = Le32(p + 24);
        stEntry.uiLocal = Le32(p + 42);
        stEntry.uiEnd = 0;
        if ((pszWhy = CheckName(stEntry.strName)) != nullptr ||
            (pszWhy = EntryType(stEntry, Le32(p + 38), (Le16(p + 4) >> 8) == ZIP_HOST_UNIX)) != nullptr) {
            return pszWhy;
        }
        std::vector<std::string> vecParts = Split(stEntry.strName);
        stEntry.strPath = Join(vecParts, vecParts.size());
        if (stEntry.usFlags & ~ZIP_FLAGS_ALLOWED) {
            return "encrypted or unknown flags";
        }
        if (stEntry.usMethod != ZIP_METHOD_STORED && stEntry.usMethod != ZIP_METHOD_DEFLATE) {
            return "unknown compression method";
        }
        if (stEntry.uiCompressed == 0xFFFFFFFFu || stEntry.uiSize == 0xFFFFFFFFu || stEntry.uiLocal == 0xFFFFFFFFu) {
            return "zip64 entry";
        }
        if (stEntry.usMethod == ZIP_METHOD_STORED && stEntry.uiCompressed != stEntry.uiSize) {
            return "stored entry with two sizes";
        }
        if (stEntry.cType == ZIP_LINK && (stEntry.usMethod != ZIP_METHOD_STORED || stEntry.uiSize > ZIP_LINK_MAX)) {
            return "link target not stored plainly";
        }
        uiPos += uiRecLen;
    }
    *ppstBad = nullptr;
    if (uiPos != vecDir.size()) {
        return "central directory holds more than its entries";
    }
    *puiDirStart = uiDirStart;
    return nullptr;
}

/* Without a descriptor the local record states crc and sizes itself; with
 * one it may leave them zero, but what it states must agree. */
bool LocalAgrees(const unsigned char *pucLocal, const ZIP_ENTRY_S &stEntry)
{
    uint32_t auiLocal[3] = {Le32(pucLocal + 14), Le32(pucLocal + 18), Le32(pucLocal + 22)};
    uint32_t auiDir[3] = {stEntry.uiCrc, stEntry.uiCompressed, stEntry.uiSize};
    bool bDescriptor = (stEntry.usFlags & ZIP_FLAG_DESCRIPTOR) != 0;
    for (int i = 0; i < 3; i++) {
        if (auiLocal[i] != auiDir[i] && !(bDescriptor && auiLocal[i] == 0)) {
            return false;
        }
    }
    return true;
}

/* Checks each local record and data descriptor against its directory entry,
 * takes the link targets, and requires the records to follow each other in
 * the directory's order from the start of the file up to the directory. */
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
        if (Le16(&vecBuf[8]) != stEntry.usMethod || Le16(&vecBuf[6]) != stEntry.usFlags) {
            return "local record differs from the directory";
        }
        if (!LocalAgrees(vecBuf.data(), stEntry)) {
            return "sizes or checksum differ between local record and directory";
        }
        if (ReadAt(fd, vecBuf, (uint64_t)stEntry.uiLocal + ZIP_LFH_LEN, (size_t)ulNameLen) != 0 ||
            std::string((const char *)vecBuf.data(), (size_t)ulNameLen) != stEntry.strName) {
            return "local name differs from the directory";
        }
        uint64_t ulEnd = ulData + stEntry.uiCompressed;
        if (stEntry.usFlags & ZIP_FLAG_DESCRIPTOR) {
            /* crc and two sizes, optionally after a signature */
            if (ReadAt(fd, vecBuf, ulEnd, 16) != 0) {
                return "data descriptor missing";
            }
            /* a checksum equal to the signature would read two ways */
            if (stEntry.uiCrc == ZIP_DD_SIG) {
                return "data descriptor that reads two ways";
            }
            const unsigned char *pd = vecBuf.data() + ((Le32(vecBuf.data()) == ZIP_DD_SIG) ? 4 : 0);
            if (Le32(pd) != stEntry.uiCrc || Le32(pd + 4) != stEntry.uiCompressed || Le32(pd + 8) != stEntry.uiSize) {
                return "data descriptor differs from the directory";
            }
            ulEnd += (size_t)(pd - vecBuf.data()) + 12;
        }
        if (ulEnd > uiDirStart) {
            return "record runs into the central directory";
        }
        stEntry.uiEnd = (uint32_t)ulEnd;
        if (stEntry.cType == ZIP_DIR && stEntry.uiCompressed != 0) {
            if (ReadAt(fd, vecBuf, ulData, stEntry.uiCompressed) != 0 ||
                memcmp(vecBuf.data(), ZIP_DEFLATED_NOTHING, ZIP_DEFLATED_NOTHING_LEN) != 0) {
                return "directory with data";
            }
        }
        if (stEntry.cType == ZIP_LINK) {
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
    /* A reader may pair the n-th record with the n-th directory entry. */
    for (size_t i = 0; i < vecOrder.size(); i++) {
        if (vecOrder[i] != &vecEntries[i]) {
            *ppstBad = &vecEntries[i];
            return "directory order differs from the records";
        }
    }
    return nullptr;
}

/* Lists and checks the archive; 0, or -1 with the reason logged. */
int ListArchive(const char *pszArchive, std::vector<ZIP_ENTRY_S> &vecEntries)
{
    FdGuard fd(open(pszArchive, O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) {
        UPDATE_LOG("custom archive %s refused: cannot open it: %s\n", pszArchive, strerror(errno));
        return -1;
    }
    uint32_t uiDirStart = 0;
    const ZIP_ENTRY_S *pstBad = nullptr;
    const char *pszWhy = ReadDirectory(fd.Get(), vecEntries, &uiDirStart, &pstBad);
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

typedef struct {
    std::map<std::string, const ZIP_ENTRY_S *> mapListed; /* the oem entries by path */
    std::set<std::string> setParents;                     /* directories the oem entries imply */
    std::set<std::string> setSeen;
    std::string strBad;
} TREE_WALK_S;

/* One item of the unpacked tree against the listing; setuid, setgid and
 * sticky bits are taken off. A reason when the item was not listed so. */
const char *CheckItem(int fdDir, const char *pszName, const std::string &strPath, TREE_WALK_S *pstWalk,
                      int iDepth);

const char *WalkDir(int fdDir, const std::string &strPath, TREE_WALK_S *pstWalk, int iDepth)
{
    int fdList = dup(fdDir);
    if (fdList < 0) {
        return "cannot read the unpacked tree";
    }
    DIR *pDir = fdopendir(fdList);
    if (pDir == nullptr) {
        close(fdList);
        return "cannot read the unpacked tree";
    }
    FUNC_Guard<DIR *, nullptr, &closedir> dirGuard(pDir);
    std::vector<std::string> vecNames;
    for (struct dirent *pEnt = readdir(pDir); pEnt != nullptr; pEnt = readdir(pDir)) {
        if (strcmp(pEnt->d_name, ".") != 0 && strcmp(pEnt->d_name, "..") != 0) {
            vecNames.push_back(pEnt->d_name);
        }
    }
    for (const std::string &strName : vecNames) {
        std::string strChild = strPath.empty() ? strName : strPath + "/" + strName;
        const char *pszWhy = CheckItem(fdDir, strName.c_str(), strChild, pstWalk, iDepth + 1);
        if (pszWhy != nullptr) {
            return pszWhy;
        }
    }
    return nullptr;
}

const char *CheckItem(int fdDir, const char *pszName, const std::string &strPath, TREE_WALK_S *pstWalk,
                      int iDepth)
{
    pstWalk->strBad = strPath;
    struct stat st;
    if (fstatat(fdDir, pszName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return "cannot read the unpacked tree";
    }
    auto it = pstWalk->mapListed.find(strPath);
    const ZIP_ENTRY_S *pstEntry = (it == pstWalk->mapListed.end()) ? nullptr : it->second;
    if (pstEntry == nullptr && !(S_ISDIR(st.st_mode) && pstWalk->setParents.count(strPath) != 0)) {
        return "unpacked item the archive does not list";
    }
    pstWalk->setSeen.insert(strPath);
    char cType = S_ISDIR(st.st_mode) ? ZIP_DIR : S_ISREG(st.st_mode) ? ZIP_FILE : S_ISLNK(st.st_mode) ? ZIP_LINK : 0;
    if (pstEntry != nullptr && pstEntry->cType != cType) {
        return "unpacked item of another kind than listed";
    }
    if (cType == ZIP_LINK) {
        char szTarget[ZIP_LINK_MAX + 2] = {0};
        ssize_t sLen = readlinkat(fdDir, pszName, szTarget, sizeof(szTarget) - 1);
        if (sLen < 0 || pstEntry->strTarget != std::string(szTarget, (size_t)sLen)) {
            return "unpacked link differs from the listing";
        }
        return nullptr;
    }
    if (cType == ZIP_FILE && ((uint64_t)st.st_size != pstEntry->uiSize || st.st_nlink != 1)) {
        return "unpacked file differs from the listing";
    }
    FdGuard fd(openat(fdDir, pszName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (cType == ZIP_DIR ? O_DIRECTORY : 0)));
    if (fd.Get() < 0) {
        return "cannot read the unpacked tree";
    }
    if ((st.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) && fchmod(fd.Get(), st.st_mode & 0777) != 0) {
        return "cannot take the set-id bits off";
    }
    if (cType == ZIP_DIR) {
        if (iDepth > (int)ZIP_NAME_MAX) {
            return "unpacked tree too deep";
        }
        return WalkDir(fd.Get(), strPath, pstWalk, iDepth);
    }
    return nullptr;
}

} // namespace

int UPDATE_CheckCustomArchive(const char *pszArchive)
{
    std::vector<ZIP_ENTRY_S> vecEntries;
    return ListArchive(pszArchive, vecEntries);
}

int UPDATE_VerifyCustomTree(const char *pszArchive, const char *pszDir)
{
    std::vector<ZIP_ENTRY_S> vecEntries;
    if (ListArchive(pszArchive, vecEntries) != 0) {
        return -1;
    }
    TREE_WALK_S stWalk;
    stWalk.setParents.insert(ARCHIVE_OEM_DIR);
    for (const ZIP_ENTRY_S &stEntry : vecEntries) {
        std::vector<std::string> vec = Split(stEntry.strPath);
        if (vec[0] != ARCHIVE_OEM_DIR) {
            continue;
        }
        stWalk.mapListed[stEntry.strPath] = &stEntry;
        for (size_t i = 1; i < vec.size(); i++) {
            stWalk.setParents.insert(Join(vec, i));
        }
    }
    FdGuard fd(open(pszDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const char *pszWhy = (fd.Get() < 0) ? "cannot read the unpacked tree" : WalkDir(fd.Get(), "", &stWalk, 0);
    if (pszWhy == nullptr) {
        for (const auto &stListed : stWalk.mapListed) {
            if (stWalk.setSeen.count(stListed.first) == 0) {
                stWalk.strBad = stListed.first;
                pszWhy = "listed entry not unpacked";
                break;
            }
        }
    }
    if (pszWhy == nullptr) {
        return 0;
    }
    UPDATE_LOG("custom archive %s refused after unpacking: %s: %.127s\n", pszArchive, pszWhy, stWalk.strBad.c_str());
    return -1;
}
