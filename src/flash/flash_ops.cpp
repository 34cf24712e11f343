/*
 * Gives the flash applets file, ioctl and allocation calls that end the process when they fail, so
 * callers carry no error paths, and a write loop that hands its result back instead. Progress
 * lines are built in a caller's buffer through a small cursor struct that cuts what does not fit;
 * FLASH_Progress sends such a line to standard output and decides when to flush. Two more helpers
 * pick the smallest write length for a device and say what a failed erase means. The state kept
 * between calls is the last mode and percentage in FLASH_Progress, plain statics without a lock.
 */
#include "flash/flash_ops.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

void FLASH_Die(const char *pszFmt, ...)
{
    // Progress text still buffered has to come out ahead of the message, or the two streams would
    // show in the wrong order.
    fflush(stdout);
    fputs("update: ", stderr);
    va_list ap;
    va_start(ap, pszFmt);
    vfprintf(stderr, pszFmt, ap);
    va_end(ap);
    fflush(stderr);
    exit(1);
}

void *FLASH_Malloc(size_t ulSize)
{
    void *p = malloc(ulSize);
    // malloc(0) may return null without having failed, so null counts as out of memory only for a
    // nonzero size.
    if (p == nullptr && ulSize != 0) {
        FLASH_Die("out-of-memory\n");
    }
    return p;
}

int FLASH_Open(const char *pszPath, int iFlags)
{
    // The mode 0666 matters only when iFlags holds O_CREAT, and the umask then cuts it.
    int iFd = open(pszPath, iFlags | O_CLOEXEC, 0666);
    if (iFd < 0) {
        FLASH_Die("can't open '%s' (error %s)\n", pszPath, strerror(errno));
    }
    return iFd;
}

off_t FLASH_Seek(int iFd, off_t lOffset, int iWhence)
{
    off_t lRet = lseek(iFd, lOffset, iWhence);
    if (lRet == static_cast<off_t>(-1)) {
        // Only SEEK_SET has an absolute target worth naming in the message.
        if (iWhence == SEEK_SET) {
            FLASH_Die("lseek(%lu) (error %s)\n", static_cast<unsigned long>(lOffset), strerror(errno));
        }
        FLASH_Die("lseek (error %s)\n", strerror(errno));
    }
    return lRet;
}

void FLASH_Read(int iFd, void *pBuf, size_t ulLen)
{
    char *pc = static_cast<char *>(pBuf);
    while (ulLen > 0) {
        ssize_t lRet = read(iFd, pc, ulLen);
        if (lRet < 0 && errno == EINTR) {
            continue;
        }
        // End of file (0) and a read error both end here; a ulLen of 0 never gets this far.
        if (lRet <= 0) {
            FLASH_Die("short read\n");
        }
        pc += lRet;
        ulLen -= static_cast<size_t>(lRet);
    }
}

void FLASH_Ioctl(int iFd, unsigned long ulRequest, void *pArg)
{
    // The result of a successful ioctl is dropped, so a request that answers through a positive
    // return value cannot be made through this call.
    if (ioctl(iFd, ulRequest, pArg) < 0) {
        FLASH_Die("ioctl %#x failed (error %s)\n", static_cast<unsigned int>(ulRequest), strerror(errno));
    }
}

uint32_t FLASH_MinWriteUnit(const char *pszSysDevChar, dev_t ulRdev, uint32_t uiWriteSize)
{
    char szPath[256] = {0};
    snprintf(szPath, sizeof(szPath), "%s/%u:%u/subpagesize", pszSysDevChar, major(ulRdev), minor(ulRdev));
    FILE *pFile = fopen(szPath, "re");
    if (pFile == nullptr) {
        return uiWriteSize;
    }
    unsigned long ulSub = 0;
    int iGot = fscanf(pFile, "%lu", &ulSub);
    fclose(pFile);
    // With a 2048 byte page, a file holding 512 gives 512, while 0 or 4096 gives 2048. A
    // uiWriteSize of 0 means the page is unknown and lifts the upper bound.
    if (iGot != 1 || ulSub == 0 || (uiWriteSize != 0 && ulSub > uiWriteSize)) {
        return uiWriteSize;
    }
    return static_cast<uint32_t>(ulSub);
}

int FLASH_EraseFailAction(bool bNand, int iErrno)
{
    return (bNand && iErrno == EIO) ? FLASH_ERASE_FAIL_MARK_BAD : FLASH_ERASE_FAIL_DIE;
}

ssize_t FLASH_WriteAll(int iFd, const void *pBuf, size_t ulLen)
{
    const char *pc = static_cast<const char *>(pBuf);
    size_t ulDone = 0;
    while (ulDone < ulLen) {
        ssize_t lRet = write(iFd, pc + ulDone, ulLen - ulDone);
        if (lRet < 0 && errno == EINTR) {
            continue;
        }
        if (lRet <= 0) {
            // After partial progress the count hides the error, so callers must compare it with
            // ulLen: 8192 bytes asked, 4096 written and then a full device gives 4096. A write
            // that returns 0 ends the loop too, which would otherwise spin.
            return (ulDone > 0) ? static_cast<ssize_t>(ulDone) : lRet;
        }
        ulDone += static_cast<size_t>(lRet);
    }
    return static_cast<ssize_t>(ulDone);
}

namespace {

/* A line being put together in a caller's buffer; what does not fit is cut. */
struct LINE_S {
    char *pszText;
    size_t ulSize;
    size_t ulLen;
};

void LineChar(LINE_S *pstLine, char c)
{
    // One byte stays back for the terminator that LineStart's zero fill has put there. Adding on
    // the left instead of subtracting on the right keeps a ulSize of 0 from wrapping round.
    if (pstLine->ulLen + 1 < pstLine->ulSize) {
        pstLine->pszText[pstLine->ulLen++] = c;
    }
}

void LineText(LINE_S *pstLine, const char *pszText)
{
    for (; *pszText != '\0'; pszText++) {
        LineChar(pstLine, *pszText);
    }
}

/* printf's %<width>u, %<width>lu or %<width>x. */
void LineNumber(LINE_S *pstLine, unsigned long long ullValue, unsigned int uiBase, size_t ulWidth)
{
    // The longest 64-bit value takes 20 decimal digits; a base below 10 could need more room than
    // this.
    char acDigits[24];
    size_t ulDigits = 0;
    // Digits come out lowest first, 305 as 5, 0, 3, and are emitted backwards below. The test at
    // the end makes 0 print one digit.
    do {
        acDigits[ulDigits++] = "0123456789abcdef"[ullValue % uiBase];
        ullValue /= uiBase;
    } while (ullValue != 0);
    // Width only pads: at width 2, 7 becomes " 7" and 100 stays whole.
    for (size_t i = ulDigits; i < ulWidth; i++) {
        LineChar(pstLine, ' ');
    }
    while (ulDigits > 0) {
        LineChar(pstLine, acDigits[--ulDigits]);
    }
}

LINE_S LineStart(char *pszLine, size_t ulSize)
{
    if (ulSize > 0) {
        memset(pszLine, 0, ulSize);
    }
    return LINE_S{pszLine, ulSize, 0};
}

}  // namespace

size_t FLASH_FormatProgress(char *pszLine, size_t ulSize, int iMode, unsigned long ulCount, unsigned long ulTotal,
                            unsigned int uiPercent)
{
    // The order must follow the FLASH_PROGRESS_ values; a mode outside them gets an empty label.
    static const char *const s_apszLabel[] = {"Erasing block", "Writing kb", "Verifying kb"};
    const char *pszLabel = (iMode >= 0 && iMode <= FLASH_PROGRESS_VERIFY) ? s_apszLabel[iMode] : "";
    LINE_S stLine = LineStart(pszLine, ulSize);
    // The carriage return, with no newline, lets each line overwrite the one before. Mode 1 with 8
    // of 64 at 12 percent reads "Writing kb: 8/64 (12%) ".
    LineChar(&stLine, '\r');
    LineText(&stLine, pszLabel);
    LineText(&stLine, ": ");
    LineNumber(&stLine, ulCount, 10, 0);
    LineChar(&stLine, '/');
    LineNumber(&stLine, ulTotal, 10, 0);
    LineText(&stLine, " (");
    LineNumber(&stLine, uiPercent, 10, 0);
    LineText(&stLine, "%) ");
    return stLine.ulLen;
}

size_t FLASH_FormatEraseAll(char *pszLine, size_t ulSize, uint32_t uiEraseKib, uint32_t uiStart,
                            unsigned int uiPercent)
{
    LINE_S stLine = LineStart(pszLine, ulSize);
    LineText(&stLine, "\rErasing ");
    LineNumber(&stLine, uiEraseKib, 10, 0);
    LineText(&stLine, " Kibyte @ ");
    LineNumber(&stLine, uiStart, 16, 0);
    LineText(&stLine, " - ");
    LineNumber(&stLine, uiPercent, 10, 2);
    LineText(&stLine, "% complete.");
    return stLine.ulLen;
}

void FLASH_Progress(int iMode, unsigned long ulCount, unsigned long ulTotal)
{
    // Widened before multiplying: in a 32-bit unsigned long, counts above 42949672 would overflow.
    // A total of 0 skips the division.
    unsigned long long ullPercent = static_cast<unsigned long long>(ulCount) * 100u;
    if (ulTotal != 0) {
        ullPercent /= ulTotal;
    }
    char szLine[FLASH_LINE_MAX];
    size_t ulLen = FLASH_FormatProgress(szLine, sizeof(szLine), iMode, ulCount, ulTotal,
                                        static_cast<unsigned int>(ullPercent));
    fwrite(szLine, 1, ulLen, stdout);
    /* A flush per 8 KiB chunk doubled the system calls of a copy; a reader
     * sees every step of the percentage, and an error flushes before it
     * reports. */
    static int s_iLastMode = -1;
    static unsigned long long s_ullLastPercent = 0;
    // With a total of 1000, counts 501 to 509 all stay at 50 percent and cause no flush. The last
    // count flushes in any case, so the finished line is seen.
    if (iMode != s_iLastMode || ullPercent != s_ullLastPercent || ulCount == ulTotal) {
        s_iLastMode = iMode;
        s_ullLastPercent = ullPercent;
        fflush(nullptr);
    }
}
