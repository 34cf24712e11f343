/* The emulated board's flash tools: nandwrite, nandwrite_mboot, flash_tool
 * and mmcwrite, one source built once per tool (-DBOARD_TOOL=n, see
 * board/tools/build-boardtools), small native programs as on a recorder.
 *
 * Each run appends its command line to $BOARD_LOG_DIR/<tool>.log (words
 * joined by single blanks) and honours $BOARD_CONF_DIR/<tool>_fail_count:
 * while that counter is above zero, a run fails with <tool>_fail_status
 * (default 1) before touching anything, and the counter goes down by one.
 * nandwrite and nandwrite_mboot also honour <tool>_corrupt ("once" or
 * "always"): the first byte of the range goes to flash with its lowest bit
 * flipped, unnoticed by the tool's own read-back; "once" removes the knob.
 * Command lines, messages and statuses: board/rootfs/README.md.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <mtd/mtd-abi.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

/* The tools are told apart in #if lines, so these have to be macros: the preprocessor reads an
   enum constant as an unknown name, which counts as 0. */
#define TOOL_NANDWRITE 1
#define TOOL_NANDWRITE_MBOOT 2
#define TOOL_FLASH_TOOL 3
#define TOOL_MMCWRITE 4

#if BOARD_TOOL == TOOL_NANDWRITE
#define TOOL_NAME "nandwrite"
#elif BOARD_TOOL == TOOL_NANDWRITE_MBOOT
#define TOOL_NAME "nandwrite_mboot"
#elif BOARD_TOOL == TOOL_FLASH_TOOL
#define TOOL_NAME "flash_tool"
#elif BOARD_TOOL == TOOL_MMCWRITE
#define TOOL_NAME "mmcwrite"
#else
#error "BOARD_TOOL selects the tool"
#endif

#define PROC_MTD "/proc/mtd"
#define BOOT_PARTITION "uboot"
#define EMMC_IMAGE "mmcblk0.img"
/* Size of the aulGood table. MtdOpen refuses a device with more erase blocks than this; 128 MiB in
   blocks of 128 KiB, for example, makes 1024. */
#define MAX_BLOCKS 65536

/* Helpers shared by the tools; each tool uses some of them. */
#define SHARED __attribute__((unused))

/* Defaults, which main replaces from the environment before anything builds a path from them. */
static const char *g_pszConfDir = "/board/conf";
static const char *g_pszLogDir = "/board/log";

/* Prints "<tool>: message" and gives the status to return. */
static int Fail(int iStatus, const char *pszFmt, ...) __attribute__((format(printf, 2, 3)));
/* Returning the status lets a caller report and leave in one statement. Callers that pass 0 and
   drop the result want the message alone. */
static int Fail(int iStatus, const char *pszFmt, ...)
{
    va_list ap;
    va_start(ap, pszFmt);
    fprintf(stderr, "%s: ", TOOL_NAME);
    vfprintf(stderr, pszFmt, ap);
    fputc('\n', stderr);
    va_end(ap);
    return iStatus;
}

/* The tool's name is part of the file name, so each tool has knobs of its own: "fail_count"
   becomes <conf dir>/nandwrite_fail_count in nandwrite. */
static void ConfPath(char *pszOut, size_t uiLen, const char *pszKnob)
{
    snprintf(pszOut, uiLen, "%s/%s_%s", g_pszConfDir, TOOL_NAME, pszKnob);
}

/* mkdir -p */
static int MakeDirs(const char *pszDir)
{
    /* The path is cut in place at each slash below, so this works on a copy. */
    char szPath[PATH_MAX];
    snprintf(szPath, sizeof(szPath), "%s", pszDir);
    if (szPath[0] == '\0') {
        errno = ENOENT;
        return -1;
    }
    /* Starts behind the first character so that the leading slash of an absolute path is not cut
       down to an empty name. "/board/log" makes "/board" first, then "/board/log". */
    for (char *p = szPath + 1;; p++) {
        if (*p == '/' || *p == '\0') {
            char c = *p;
            *p = '\0';
            /* A directory that is already there is the normal case on later runs. On other errors
               errno is left as mkdir set it, for the caller's message. */
            if (mkdir(szPath, 0755) != 0 && errno != EEXIST) {
                return -1;
            }
            *p = c;
            if (c == '\0') {
                return 0;
            }
        }
    }
}

/* A log that cannot be written is reported but does not change the outcome of the run. The words
   are not quoted, so an argument holding a blank looks like two in the log. */
static void Record(int argc, char **argv)
{
    char szPath[PATH_MAX];
    snprintf(szPath, sizeof(szPath), "%s/%s.log", g_pszLogDir, TOOL_NAME);
    /* Append mode keeps the lines of earlier runs. If the directory cannot be made, fopen is not
       tried and errno still tells why. */
    FILE *pFile = (MakeDirs(g_pszLogDir) == 0) ? fopen(szPath, "ae") : NULL;
    if (pFile == NULL) {
        Fail(0, "cannot record command line: %s", strerror(errno));
        return;
    }
    for (int i = 0; i < argc; i++) {
        fprintf(pFile, "%s%s", (i > 0) ? " " : "", argv[i]);
    }
    fputc('\n', pFile);
    /* The line is buffered, so a full disk may show up only when fclose flushes it. */
    if (fclose(pFile) != 0) {
        Fail(0, "cannot record command line: %s", strerror(errno));
    }
}

/* A whole decimal number, optionally signed, blanks around it; 0 or -1. */
static int ParseInt(const char *pszText, long long *pllValue)
{
    char *pEnd = NULL;
    /* strtoll sets errno on overflow but does not clear it on success, so an old value would look
       like an error here. */
    errno = 0;
    long long ll = strtoll(pszText, &pEnd, 10);
    if (errno != 0 || pEnd == pszText) {
        return -1;
    }
    /* Knob files usually end in a newline, which strtoll leaves unread. After the blanks nothing
       may follow: "3\n" is accepted, "3x" is not. */
    while (*pEnd == ' ' || *pEnd == '\t' || *pEnd == '\n' || *pEnd == '\r') {
        pEnd++;
    }
    if (*pEnd != '\0') {
        return -1;
    }
    *pllValue = ll;
    return 0;
}

/* 1 when this run is to fail at once with *piStatus (the message given):
 * an injected failure, or a knob that is no number. */
static int InjectedFailure(int *piStatus)
{
    char szPath[PATH_MAX];
    ConfPath(szPath, sizeof(szPath), "fail_count");
    int fd = open(szPath, O_RDWR | O_CLOEXEC);
    /* Without a counter file nothing is injected, which is the usual state. */
    if (fd < 0) {
        return 0;
    }
    /* Runs side by side each take one from the counter. */
    flock(fd, LOCK_EX);
    char szText[64] = {0};
    ssize_t n = read(fd, szText, sizeof(szText) - 1);
    szText[(n > 0) ? n : 0] = '\0';
    char *p = szText + strspn(szText, " \t\r\n");
    long long llLeft = 0;
    /* An empty or blank file skips the parse and counts as 0, so the run goes ahead. */
    if (*p != '\0' && ParseInt(p, &llLeft) != 0) {
        p[strcspn(p, "\n")] = '\0';
        close(fd);
        *piStatus = Fail(2, "bad knob %s: '%s'", szPath, p);
        return 1;
    }
    if (llLeft <= 0) {
        close(fd);
        return 0;
    }
    char szLeft[32];
    int iLen = snprintf(szLeft, sizeof(szLeft), "%lld\n", llLeft - 1);
    /* Truncating first matters when the number gets shorter: going from 10 to 9 would otherwise
       leave the tail of the old text behind. pwrite names offset 0 because the read above has
       moved the file position. If this fails, the run still ends as an injected failure. */
    if (ftruncate(fd, 0) != 0 || pwrite(fd, szLeft, (size_t)iLen, 0) != iLen) {
        Fail(0, "cannot lower %s: %s", szPath, strerror(errno));
    }
    /* Closing also drops the lock, so it comes after the lowered count is written; the next run
       waiting in flock then reads the new number. */
    close(fd);
    *piStatus = 1;
    ConfPath(szPath, sizeof(szPath), "fail_status");
    FILE *pFile = fopen(szPath, "re");
    if (pFile != NULL) {
        long long llStatus = 0;
        char szStatus[64] = {0};
        /* A missing or unreadable status leaves the default of 1 set above. */
        if (fgets(szStatus, sizeof(szStatus), pFile) != NULL && ParseInt(szStatus, &llStatus) == 0) {
            *piStatus = (int)llStatus;
        }
        fclose(pFile);
    }
    Fail(0, "injected failure");
    return 1;
}

static int DigitValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    /* Larger than the bases in use, so Number refuses the character with the same test that
       catches a digit too big for its base. A minus sign is refused this way too. */
    return 99;
}

/* A number as Python's int(text, 0) reads it: decimal (no leading zeros),
 * 0x, 0o or 0b; negative ones refused. 0, or -1 after the message. */
SHARED static int Number(const char *pszText, const char *pszWhat, uint64_t *pulValue)
{
    const char *p = pszText + strspn(pszText, " \t");
    if (*p == '+') {
        p++;
    }
    unsigned int uiBase = 10;
    /* The test for the end of the string is needed because strchr also finds the terminating zero:
       a plain "0" would otherwise be taken for a prefix. */
    if (p[0] == '0' && p[1] != '\0' && strchr("xXoObB", p[1]) != NULL) {
        uiBase = (p[1] == 'x' || p[1] == 'X') ? 16 : (p[1] == 'o' || p[1] == 'O') ? 8 : 2;
        p += 2;
    }
    const char *pEnd = p + strcspn(p, " \t");
    /* There must be at least one digit, so "0x" alone is refused, and only blanks may follow the
       digits. */
    int bOk = (pEnd > p && pEnd[strspn(pEnd, " \t")] == '\0');
    /* A decimal that starts with 0 passes only if it is zeros throughout: "0" and "00" are fine,
       "010" is refused rather than read as ten or as octal eight. */
    if (uiBase == 10 && p[0] == '0' && strspn(p, "0") != (size_t)(pEnd - p)) {
        bOk = 0;
    }
    uint64_t ulValue = 0;
    for (const char *q = p; bOk && q < pEnd; q++) {
        unsigned int d = (unsigned int)DigitValue(*q);
        /* Tests for overflow before multiplying. With 1844674407370955161 read so far in base 10,
           a next digit 5 just fits as UINT64_MAX, while for a 6 the limit drops to
           1844674407370955160 and the number is refused. */
        if (d >= uiBase || ulValue > (UINT64_MAX - d) / uiBase) {
            bOk = 0;
        } else {
            ulValue = ulValue * uiBase + d;
        }
    }
    if (!bOk) {
        Fail(2, "bad %s: '%s'", pszWhat, pszText);
        return -1;
    }
    *pulValue = ulValue;
    return 0;
}

/* The device of the partition named pszName in /proc/mtd; 0 or -1. */
SHARED static int PartitionByName(const char *pszName, char *pszDev, size_t uiLen)
{
    FILE *pFile = fopen(PROC_MTD, "re");
    if (pFile == NULL) {
        return -1;
    }
    char szLine[512];
    int iRet = -1;
    /* Stops at the first matching name. A line that does not fit the format, such as the heading,
       is skipped. */
    while (iRet != 0 && fgets(szLine, sizeof(szLine), pFile) != NULL) {
        char szMtd[64];
        unsigned long ulSize = 0;
        unsigned long ulErase = 0;
        int iName = 0;
        /* A line looks like: mtd1: 00100000 00020000 "uboot". The sizes are hexadecimal without a
           prefix. %n stores where the name starts but does not count in sscanf's result, so iName
           is checked on its own. */
        if (strncmp(szLine, "mtd", 3) != 0 || sscanf(szLine, "%63s %lx %lx %n", szMtd, &ulSize, &ulErase, &iName) < 3 ||
            iName == 0) {
            continue;
        }
        char *pName = szLine + iName;
        size_t n = strlen(pName);
        while (n > 0 && (pName[n - 1] == '\n' || pName[n - 1] == ' ' || pName[n - 1] == '\t')) {
            pName[--n] = '\0';
        }
        /* The quotes go only as a pair. Taking the name from the rest of the line instead of with
           %s keeps blanks inside it. */
        if (n >= 2 && pName[0] == '"' && pName[n - 1] == '"') {
            pName[n - 1] = '\0';
            pName++;
        }
        size_t uiMtd = strlen(szMtd);
        /* The first field still carries its colon; "mtd1:" becomes "mtd1" and then "/dev/mtd1". */
        if (uiMtd > 0 && szMtd[uiMtd - 1] == ':') {
            szMtd[uiMtd - 1] = '\0';
        }
        if (strcmp(pName, pszName) == 0) {
            snprintf(pszDev, uiLen, "/dev/%s", szMtd);
            iRet = 0;
        }
    }
    fclose(pFile);
    return iRet;
}

/* ------------------------------------------------------------------ MTD -- */

typedef struct {
    /* Borrowed from the caller for messages, so the string has to outlive this structure. */
    const char *pszDev;
    int fd;
    struct mtd_info_user stInfo;
    /* Bytes per pwrite. MtdWrite rounds the last piece of data up to a multiple of it. */
    uint32_t uiPage;
    /* Byte offsets of the good blocks in rising order, the first uiGood entries valid.
       MtdGoodBlocks fills it; MtdEraseGood and MtdWrite go by it and do not ask about bad blocks
       themselves. */
    uint64_t aulGood[MAX_BLOCKS];
    uint32_t uiGood;
} MTD_S;

/* On failure the descriptor is closed and set to -1, so the caller has nothing to release. On
   success it must call MtdClose. */
SHARED static int MtdOpen(MTD_S *pstMtd, const char *pszDev)
{
    pstMtd->pszDev = pszDev;
    pstMtd->fd = open(pszDev, O_RDWR | O_CLOEXEC);
    if (pstMtd->fd < 0) {
        return Fail(1, "%s: %s", pszDev, strerror(errno));
    }
    if (ioctl(pstMtd->fd, MEMGETINFO, &pstMtd->stInfo) != 0) {
        /* Saved because close may change errno before the message is built. */
        int iErr = errno;
        close(pstMtd->fd);
        pstMtd->fd = -1;
        return Fail(1, "%s: not an MTD device (%s)", pszDev, strerror(iErr));
    }
    /* NOR reports single-byte writes; write it in modest chunks instead. */
    uint32_t uiErase = pstMtd->stInfo.erasesize;
    /* NAND with 2048-byte pages gives 2048; a chip with a write size of 1 and 64 KiB blocks gives
       4096. An erase size below 4096 is used itself, so that a piece never spans two blocks. */
    pstMtd->uiPage = (pstMtd->stInfo.writesize > 1) ? pstMtd->stInfo.writesize : (uiErase < 4096 ? uiErase : 4096);
    /* The zero test has to stand first, as it guards the division and the later loops that step by
       the erase size. */
    if (uiErase == 0 || pstMtd->stInfo.size / uiErase > MAX_BLOCKS) {
        close(pstMtd->fd);
        pstMtd->fd = -1;
        return Fail(1, "%s: unexpected geometry", pszDev);
    }
    return 0;
}

SHARED static void MtdClose(MTD_S *pstMtd)
{
    if (pstMtd->fd >= 0) {
        close(pstMtd->fd);
    }
}

/* Every good block's offset into aulGood. */
SHARED static int MtdGoodBlocks(MTD_S *pstMtd)
{
    pstMtd->uiGood = 0;
    for (uint64_t ulOff = 0; ulOff < pstMtd->stInfo.size; ulOff += pstMtd->stInfo.erasesize) {
        loff_t llOff = (loff_t)ulOff;
        int iRet = ioctl(pstMtd->fd, MEMGETBADBLOCK, &llOff);
        /* A driver without bad block marks answers EOPNOTSUPP. That is no error: the block then
           counts as good below, as with an answer of 0. A positive answer means bad, and the block
           is left out. */
        if (iRet < 0 && errno != EOPNOTSUPP) {
            return Fail(1, "%s: bad block query at 0x%llx: %s", pstMtd->pszDev, (unsigned long long)ulOff,
                        strerror(errno));
        }
        if (iRet <= 0) {
            pstMtd->aulGood[pstMtd->uiGood++] = ulOff;
        }
    }
    return 0;
}

/* The good blocks fit uiLength bytes from offset 0; 0 or the status. */
SHARED static int MtdFits(MTD_S *pstMtd, uint64_t ulLength)
{
    /* Besides counting, this fills aulGood, so MtdFits has to run before MtdEraseGood and
       MtdWrite. */
    int iRet = MtdGoodBlocks(pstMtd);
    if (iRet != 0) {
        return iRet;
    }
    /* Rounded up to whole blocks: 300000 bytes with blocks of 131072 need 3. Passing this check is
       what keeps MtdWrite's index within the valid entries of aulGood. */
    uint64_t ulNeed = (ulLength + pstMtd->stInfo.erasesize - 1) / pstMtd->stInfo.erasesize;
    if (ulNeed > pstMtd->uiGood) {
        return Fail(1, "%s: %llu bytes do not fit: %u good blocks of %u bytes", pstMtd->pszDev,
                    (unsigned long long)ulLength, pstMtd->uiGood, pstMtd->stInfo.erasesize);
    }
    return 0;
}

/* Erases the good blocks of the whole partition, not just those the new data needs, so nothing of
   a longer old image stays behind it. */
SHARED static int MtdEraseGood(MTD_S *pstMtd)
{
    for (uint32_t i = 0; i < pstMtd->uiGood; i++) {
        struct erase_info_user stErase = {(uint32_t)pstMtd->aulGood[i], pstMtd->stInfo.erasesize};
        if (ioctl(pstMtd->fd, MEMERASE, &stErase) != 0) {
            return Fail(1, "%s: erase of block at 0x%llx failed: %s", pstMtd->pszDev,
                        (unsigned long long)pstMtd->aulGood[i], strerror(errno));
        }
    }
    return 0;
}

/* Writes ulLength bytes of fdSrc (at its offset) into the good blocks from
 * the first, the last page padded with 0xFF, each block read back: NAND only
 * clears bits, so data written over a block that was not erased shows up
 * there instead of being reported as written. bCorrupt flips the lowest bit
 * of the first byte on its way to flash (and into the read-back's copy). */
/* <tool>_block_ms: milliseconds each written block takes beyond the write,
 * as slow flash would; 0 when the knob is absent or no number. */
static unsigned int BlockDelayMs(void)
{
    char szPath[PATH_MAX];
    ConfPath(szPath, sizeof(szPath), "block_ms");
    FILE *pFile = fopen(szPath, "re");
    if (pFile == NULL) {
        return 0;
    }
    char szText[32] = {0};
    long long llMs = 0;
    if (fgets(szText, sizeof(szText), pFile) == NULL || ParseInt(szText, &llMs) != 0 || llMs < 0) {
        llMs = 0;
    }
    fclose(pFile);
    return (unsigned int)llMs;
}

/* Needs aulGood filled and the length checked by MtdFits, and the blocks erased beforehand. Stops
   at the first error, with the blocks before it already written. A length of 0 writes nothing and
   succeeds. */
SHARED static int MtdWrite(MTD_S *pstMtd, int fdSrc, uint64_t ulLength, int bCorrupt)
{
    unsigned int uiDelayMs = BlockDelayMs();
    uint32_t uiErase = pstMtd->stInfo.erasesize;
    unsigned char *pucData = malloc(uiErase);
    unsigned char *pucBack = malloc(uiErase);
    int iRet = 0;
    if (pucData == NULL || pucBack == NULL) {
        iRet = Fail(1, "out of memory");
    }
    uint64_t ulLeft = ulLength;
    for (uint32_t b = 0; iRet == 0 && ulLeft > 0; b++) {
        /* Counts through good blocks, so a bad one is skipped and the data goes on in the next
           good block, shifting all that follows. */
        uint64_t ulOff = pstMtd->aulGood[b];
        size_t uiChunk = (ulLeft < uiErase) ? (size_t)ulLeft : uiErase;
        size_t uiGot = 0;
        /* read may give less than asked for, so this collects until the chunk is full. End of file
           or an error ends it early and shows as a short chunk below. */
        while (uiGot < uiChunk) {
            ssize_t n = read(fdSrc, pucData + uiGot, uiChunk - uiGot);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            uiGot += (size_t)n;
        }
        if (uiGot != uiChunk) {
            iRet = Fail(1, "short read from input file");
            break;
        }
        ulLeft -= uiChunk;
        /* With blocks of 131072 and pages of 2048, the third chunk of 300000 bytes is 37856 long.
           It rounds up to 19 pages, 38912 bytes, so 1056 bytes of padding follow the data. Later
           pages of that block are not written. */
        size_t uiPages = (uiChunk + pstMtd->uiPage - 1) / pstMtd->uiPage * pstMtd->uiPage;
        memset(pucData + uiChunk, 0xFF, uiPages - uiChunk);
        if (bCorrupt && b == 0) {
            pucData[0] ^= 0x01;
        }
        for (size_t p = 0; p < uiPages; p += pstMtd->uiPage) {
            ssize_t n = pwrite(pstMtd->fd, pucData + p, pstMtd->uiPage, (off_t)(ulOff + p));
            if (n < 0) {
                iRet = Fail(1, "%s: write at 0x%llx failed: %s", pstMtd->pszDev, (unsigned long long)(ulOff + p),
                            strerror(errno));
                break;
            }
            if ((size_t)n != pstMtd->uiPage) {
                iRet = Fail(1, "%s: short write at 0x%llx", pstMtd->pszDev, (unsigned long long)(ulOff + p));
                break;
            }
        }
        /* The breaks above leave only the page loop; this one ends the block loop before the
           read-back. */
        if (iRet != 0) {
            break;
        }
        if (uiDelayMs != 0) {
            usleep(uiDelayMs * 1000u);
        }
        /* Compares only the pages just written, padding included, against the buffer as it went to
           flash. */
        ssize_t n = pread(pstMtd->fd, pucBack, uiPages, (off_t)ulOff);
        if (n < 0) {
            iRet = Fail(1, "%s: read-back at 0x%llx failed: %s", pstMtd->pszDev, (unsigned long long)ulOff,
                        strerror(errno));
        } else if ((size_t)n != uiPages || memcmp(pucBack, pucData, uiPages) != 0) {
            size_t i = 0;
            /* Finds the first differing byte for the message. After a short read-back whose bytes
               all match, it stops at the end of what was read. */
            while (i < (size_t)n && pucBack[i] == pucData[i]) {
                i++;
            }
            iRet = Fail(1, "%s: verify failed at 0x%llx (block not erased?)", pstMtd->pszDev,
                        (unsigned long long)(ulOff + i));
        }
    }
    free(pucBack);
    free(pucData);
    return iRet;
}

/* The file opened at ulOffset when ulOffset + ulLength lies within it;
 * the descriptor, or -1 after the message. */
SHARED static int OpenRange(const char *pszPath, uint64_t ulOffset, uint64_t ulLength)
{
    int fd = open(pszPath, O_RDONLY | O_CLOEXEC);
    struct stat stInfo;
    if (fd < 0 || fstat(fd, &stInfo) != 0) {
        Fail(1, "%s: %s", pszPath, strerror(errno));
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    /* The second test catches a sum that wraps: offset 2^64-1 plus length 2 gives 1, which would
       pass the first test but is smaller than the offset. */
    if (ulOffset + ulLength > (uint64_t)stInfo.st_size || ulOffset + ulLength < ulOffset) {
        Fail(1, "%s: range %llu+%llu beyond end of file (%lld bytes)", pszPath, (unsigned long long)ulOffset,
             (unsigned long long)ulLength, (long long)stInfo.st_size);
        close(fd);
        return -1;
    }
    if (lseek(fd, (off_t)ulOffset, SEEK_SET) < 0) {
        Fail(1, "%s: %s", pszPath, strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

SHARED static const char *BaseName(const char *pszPath)
{
    const char *p = strrchr(pszPath, '/');
    return (p != NULL) ? p + 1 : pszPath;
}

/* ---------------------------------------------------------------- tools -- */

#if BOARD_TOOL == TOOL_NANDWRITE || BOARD_TOOL == TOOL_NANDWRITE_MBOOT

/* The corrupt knob for this write: 1 to alter it, 0 not, -1 (after the
 * message) for a value that is neither "once" nor "always". */
static int TakeCorruptKnob(void)
{
    char szPath[PATH_MAX];
    ConfPath(szPath, sizeof(szPath), "corrupt");
    FILE *pFile = fopen(szPath, "re");
    if (pFile == NULL) {
        return 0;
    }
    char szText[32] = {0};
    if (fgets(szText, sizeof(szText), pFile) == NULL) {
        szText[0] = '\0';
    }
    fclose(pFile);
    szText[strcspn(szText, " \t\r\n")] = '\0';
    if (strcmp(szText, "once") == 0) {
        /* Removed when read, before the device is opened, so "once" is used up even if this run
           fails later without writing. */
        unlink(szPath);
        return 1;
    }
    if (strcmp(szText, "always") == 0) {
        return 1;
    }
    Fail(2, "bad knob %s: '%s'", szPath, szText);
    return -1;
}

/* Does not erase: the range must have been erased beforehand, or the read-back in MtdWrite reports
   it. Bad usage, numbers and knobs give status 2, trouble with files or flash gives 1. */
static int Tool(int argc, char **argv)
{
    int bBoot = (BOARD_TOOL == TOOL_NANDWRITE_MBOOT);
    const char *pszAllowed = bBoot ? "glm" : "opglm";
    /* Indexed by the option letter, so the options may come in any order. NULL means not given. */
    const char *apszOpt[128] = {NULL};
    for (int i = 1; i < argc; i += 2) {
        const char *w = argv[i];
        /* The length test must come before strchr, which would also find the terminating zero of a
           lone "-". The last test refuses an option without a value. The word after an option is
           taken as its value whatever it looks like. */
        if (strlen(w) != 2 || w[0] != '-' || strchr(pszAllowed, w[1]) == NULL || i + 1 >= argc) {
            goto usage;
        }
        unsigned char c = (unsigned char)w[1];
        /* No option may be given twice, and -o and -p exclude each other since both name the
           device. */
        if (apszOpt[c] != NULL || ((c == 'o' || c == 'p') && (apszOpt['o'] != NULL || apszOpt['p'] != NULL))) {
            goto usage;
        }
        apszOpt[c] = argv[i + 1];
    }
    if (apszOpt['g'] == NULL || apszOpt['l'] == NULL || apszOpt['m'] == NULL) {
        goto usage;
    }
    char szDev[PATH_MAX];
    if (bBoot) {
        if (PartitionByName(BOOT_PARTITION, szDev, sizeof(szDev)) != 0) {
            return Fail(1, "no \"%s\" partition in %s", BOOT_PARTITION, PROC_MTD);
        }
    } else if (apszOpt['o'] != NULL || apszOpt['p'] != NULL) {
        snprintf(szDev, sizeof(szDev), "%s", (apszOpt['o'] != NULL) ? apszOpt['o'] : apszOpt['p']);
    } else {
        goto usage;
    }
    uint64_t ulOffset = 0;
    uint64_t ulLength = 0;
    if (Number(apszOpt['g'], "offset", &ulOffset) != 0 || Number(apszOpt['l'], "length", &ulLength) != 0) {
        return 2;
    }
    int fdSrc = OpenRange(apszOpt['m'], ulOffset, ulLength);
    if (fdSrc < 0) {
        return 1;
    }
    /* A write of length 0 has no byte to alter, so it leaves a "once" knob for a later run. */
    int iCorrupt = (ulLength > 0) ? TakeCorruptKnob() : 0;
    if (iCorrupt < 0) {
        close(fdSrc);
        return 2;
    }
    /* Static because the block table alone takes 512 KiB (65536 entries of 8 bytes), a lot for a
       small stack. */
    static MTD_S stMtd;
    int iRet = MtdOpen(&stMtd, szDev);
    if (iRet == 0) {
        iRet = MtdFits(&stMtd, ulLength);
        if (iRet == 0) {
            iRet = MtdWrite(&stMtd, fdSrc, ulLength, iCorrupt);
        }
        MtdClose(&stMtd);
    }
    close(fdSrc);
    return iRet;
usage:
    if (bBoot) {
        return Fail(2, "usage: %s -g OFFSET -l LENGTH -m FILE", BaseName(argv[0]));
    }
    return Fail(2, "usage: %s (-o|-p) DEVICE -g OFFSET -l LENGTH -m FILE", BaseName(argv[0]));
}

#elif BOARD_TOOL == TOOL_FLASH_TOOL

/* The file's own name picks the target: "w /tmp/kernel" writes the partition named "kernel" from
   its start. */
static int Tool(int argc, char **argv)
{
    if (argc != 3 || strcmp(argv[1], "w") != 0) {
        return Fail(2, "usage: flash_tool w FILE");
    }
    const char *pszPath = argv[2];
    const char *pszName = BaseName(pszPath);
    char szDev[PATH_MAX];
    if (PartitionByName(pszName, szDev, sizeof(szDev)) != 0) {
        return Fail(1, "no flash area named \"%s\"", pszName);
    }
    struct stat stInfo;
    if (stat(pszPath, &stInfo) != 0) {
        return Fail(1, "%s: %s", pszPath, strerror(errno));
    }
    uint64_t ulLength = (uint64_t)stInfo.st_size;
    int fdSrc = OpenRange(pszPath, 0, ulLength);
    if (fdSrc < 0) {
        return 1;
    }
    static MTD_S stMtd;
    int iRet = MtdOpen(&stMtd, szDev);
    if (iRet == 0) {
        /* Checked before the erase, so a file that is too large leaves the old contents in place. */
        iRet = MtdFits(&stMtd, ulLength);
        if (iRet == 0) {
            iRet = MtdEraseGood(&stMtd);
        }
        if (iRet == 0) {
            iRet = MtdWrite(&stMtd, fdSrc, ulLength, 0);
        }
        MtdClose(&stMtd);
    }
    close(fdSrc);
    return iRet;
}

#elif BOARD_TOOL == TOOL_MMCWRITE

static int Tool(int argc, char **argv)
{
    /* FILE, then the four numbers; "ext4" may stand between them. */
    char *apszArg[5];
    /* "ext4" is accepted and dropped; the write is the same with or without it. Either way apszArg
       ends up as FILE, OFFSET, LENGTH, FLASH_OFFSET, SIZE. */
    if (argc == 7 && strcmp(argv[2], "ext4") == 0) {
        apszArg[0] = argv[1];
        memcpy(&apszArg[1], &argv[3], 4 * sizeof(char *));
    } else if (argc == 6) {
        memcpy(apszArg, &argv[1], 5 * sizeof(char *));
    } else {
        return Fail(2, "usage: mmcwrite FILE [ext4] OFFSET LENGTH FLASH_OFFSET SIZE");
    }
    uint64_t ulOffset = 0;
    uint64_t ulLength = 0;
    uint64_t ulFlash = 0;
    uint64_t ulSize = 0;
    if (Number(apszArg[1], "offset", &ulOffset) != 0 || Number(apszArg[2], "length", &ulLength) != 0 ||
        Number(apszArg[3], "flash offset", &ulFlash) != 0 || Number(apszArg[4], "size", &ulSize) != 0) {
        return 2;
    }
    /* SIZE serves only as this limit; the amount written is LENGTH. */
    if (ulLength > ulSize) {
        return Fail(1, "%llu bytes do not fit a partition of %llu", (unsigned long long)ulLength,
                    (unsigned long long)ulSize);
    }
    int fdSrc = OpenRange(apszArg[0], ulOffset, ulLength);
    if (fdSrc < 0) {
        return 1;
    }
    char szImage[PATH_MAX];
    snprintf(szImage, sizeof(szImage), "%s/%s", g_pszLogDir, EMMC_IMAGE);
    /* Opened without O_TRUNC: the image stands for the whole eMMC, and what earlier runs wrote
       outside this range has to stay. The directory normally exists by now, as Record makes it. */
    int fdImage = open(szImage, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    int iRet = 0;
    static unsigned char aucBuf[1 << 20];
    if (fdImage < 0) {
        iRet = Fail(1, "%s: %s", szImage, strerror(errno));
    }
    for (uint64_t ulDone = 0; iRet == 0 && ulDone < ulLength;) {
        size_t uiWant = (ulLength - ulDone < sizeof(aucBuf)) ? (size_t)(ulLength - ulDone) : sizeof(aucBuf);
        ssize_t n = read(fdSrc, aucBuf, uiWant);
        /* End of file counts as an error too, since OpenRange found the range inside the file;
           without this the loop would not end on a file cut short meanwhile. */
        if (n <= 0) {
            iRet = Fail(1, "short read from input file");
        } else if (pwrite(fdImage, aucBuf, (size_t)n, (off_t)(ulFlash + ulDone)) != n) {
            iRet = Fail(1, "%s: %s", szImage, strerror(errno));
        } else {
            /* Moves on by what was read, not by what was asked for, so a short read just takes
               another round. */
            ulDone += (uint64_t)n;
        }
    }
    /* Success is reported only once the data has been flushed, so a late write error still fails
       the run. */
    if (iRet == 0 && fsync(fdImage) != 0) {
        iRet = Fail(1, "%s: %s", szImage, strerror(errno));
    }
    if (fdImage >= 0) {
        close(fdImage);
    }
    close(fdSrc);
    return iRet;
}

#endif

/* The order matters: the directories are set first because the log and the knobs are found through
   them, and the command line is recorded before the injected failure so that runs made to fail
   appear in the log too. Tool, the one variant chosen by BOARD_TOOL, runs last and gives the exit
   status. */
int main(int argc, char **argv)
{
    const char *pszConf = getenv("BOARD_CONF_DIR");
    const char *pszLog = getenv("BOARD_LOG_DIR");
    if (pszConf != NULL) {
        g_pszConfDir = pszConf;
    }
    if (pszLog != NULL) {
        g_pszLogDir = pszLog;
    }
    Record(argc, argv);
    int iStatus = 0;
    if (InjectedFailure(&iStatus)) {
        return iStatus;
    }
    return Tool(argc, argv);
}
