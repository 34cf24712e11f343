/*
 * Implements two flash commands: one copies a range of a file onto an MTD device, the other erases
 * a whole device. The copy checks its range and the bad blocks, then erases, writes and reads back
 * for comparison, so a refusal by the checks leaves the old contents in place. The full erase goes
 * block by block, skips blocks reported bad and can mark a block bad when its erase fails. Errors
 * go to FLASH_Die, and the steps after such a call rely on its not returning.
 */
#include "flash/applets.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/update_paths.h"
#include "flash/flash_ops.h"

// Sizes both buffers and caps the piece that a pass moves at once, so a pass cannot overrun them.
#define FLASHCP_CHUNK 8192u
#define ERASEALL_FLAG_NAND 4u
// Set while the driver is still to be asked about bad blocks; cleared once it answers that it
// cannot tell.
#define ERASEALL_FLAG_BADBLOCK 8u

namespace {

[[noreturn]] void FlashcpUsage(const char *pszName)
{
    fprintf(stderr, "Usage: %s [-v] -g file_offset -l file_length -o flash_offset\n", pszName);
    exit(1);
}

/* Nothing is erased unless the whole range can be read from the file and
 * fits the device: a copy that fails half-way leaves blank flash behind. */
void FlashcpCheckRanges(const struct stat *pstFile, const char *pszDev, const struct mtd_info_user *pstInfo,
                        uint32_t uiMinWrite, uint32_t uiFileOffset, uint32_t uiLength, uint32_t uiFlashOffset)
{
    // Only a regular file has a size to compare with. The sum needs 64 bits: offset 0xFFFFFFF0
    // plus length 0x20 would wrap to 0x10 in 32 bits and pass.
    if (S_ISREG(pstFile->st_mode) &&
        static_cast<uint64_t>(uiFileOffset) + uiLength > static_cast<uint64_t>(pstFile->st_size)) {
        FLASH_Die("short read\n");
    }
    uint64_t ullSpan = uiLength;
    if (pstInfo->erasesize != 0) {
        // Whole blocks are erased, so the span is rounded up: 100000 bytes in blocks of 65536 take
        // 131072.
        ullSpan = (ullSpan + pstInfo->erasesize - 1) / pstInfo->erasesize * pstInfo->erasesize;
    }
    if (static_cast<uint64_t>(uiFlashOffset) + ullSpan > pstInfo->size) {
        FLASH_Die("%u bytes at 0x%x do not fit %s (%u bytes)\n", uiLength, uiFlashOffset, pszDev, pstInfo->size);
    }
    /* NAND takes whole subpages where it can write them, whole pages else. */
    if (uiMinWrite > 1 && uiLength % uiMinWrite != 0) {
        FLASH_Die("length %u is not a multiple of the minimal write unit of %s (%u)\n", uiLength, pszDev,
                  uiMinWrite);
    }
}

/* An erase over a bad block fails half-way: refuse before the first one. */
void FlashcpCheckBadBlocks(int iDev, const char *pszDev, const struct mtd_info_user *pstInfo, uint32_t uiFlashOffset,
                           uint32_t uiLength)
{
    // Without an erase size the loop below would never advance, and FlashcpErase erases nothing
    // either.
    if (pstInfo->erasesize == 0) {
        return;
    }
    uint64_t ullEnd = static_cast<uint64_t>(uiFlashOffset) + uiLength;
    // Offset 0x20000 and length 0x30000 with blocks of 0x20000 ask about 0x20000 and 0x40000, the
    // same blocks that FlashcpErase takes.
    for (uint64_t ullOff = uiFlashOffset; ullOff < ullEnd; ullOff += pstInfo->erasesize) {
        loff_t llOffset = static_cast<loff_t>(ullOff);
        int iBad = ioctl(iDev, MEMGETBADBLOCK, &llOffset);
        if (iBad < 0) {
            return; /* no bad-block support (NOR) */
        }
        if (iBad > 0) {
            FLASH_Die("bad block at 0x%llx on %s, nothing erased\n", static_cast<unsigned long long>(ullOff),
                      pszDev);
        }
    }
}

// Erases one block per ioctl, so that progress moves with each block and a failure names the block
// it hit. The count is rounded up as in FlashcpCheckRanges; an erase size of 0 gives no blocks,
// and only the line end is printed.
void FlashcpErase(int iDev, const char *pszDev, const struct mtd_info_user *pstInfo, uint32_t uiFlashOffset,
                  uint32_t uiLength)
{
    uint32_t uiBlocks = 0;
    if (pstInfo->erasesize != 0) {
        uiBlocks = static_cast<uint32_t>((static_cast<uint64_t>(uiLength) + pstInfo->erasesize - 1) /
                                         pstInfo->erasesize);
    }
    struct erase_info_user stErase;
    stErase.start = uiFlashOffset;
    stErase.length = pstInfo->erasesize;
    for (uint32_t i = 1; i <= uiBlocks; i++) {
        FLASH_Progress(FLASH_PROGRESS_ERASE, i, uiBlocks);
        errno = 0;
        if (ioctl(iDev, MEMERASE, &stErase) < 0) {
            FLASH_Die("erase error at 0x%llx on %s (error %s)\n", static_cast<unsigned long long>(stErase.start),
                      pszDev, strerror(errno));
        }
        stErase.start += pstInfo->erasesize;
    }
    printf("\n");
    fflush(stdout);
}

/* The write pass (FLASH_PROGRESS_WRITE) or the verify pass that reads it
 * back: both run over the range in the same chunks, each chunk's progress
 * line printed before it. */
void FlashcpPass(int iMode, int iFile, int iDev, const char *pszDev, char *pcFileBuf, char *pcFlashBuf,
                 uint32_t uiFileOffset, uint32_t uiLength, uint32_t uiFlashOffset)
{
    // Both passes share the descriptors, and the write pass leaves them at the end of the range,
    // so each pass seeks to the start itself.
    FLASH_Seek(iFile, uiFileOffset, SEEK_SET);
    FLASH_Seek(iDev, uiFlashOffset, SEEK_SET);
    for (uint32_t uiDone = 0; uiDone < uiLength;) {
        // Counted in KiB finished before this chunk: a length of 20000 shows 0, 8 and 16 of 19.
        FLASH_Progress(iMode, uiDone / 1024u, uiLength / 1024u);
        uint32_t uiChunk = (uiLength - uiDone < FLASHCP_CHUNK) ? uiLength - uiDone : FLASHCP_CHUNK;
        FLASH_Read(iFile, pcFileBuf, uiChunk);
        if (iMode == FLASH_PROGRESS_WRITE) {
            // A short write need not set errno, and the message would then show the error of some
            // earlier call.
            errno = 0;
            ssize_t lCount = FLASH_WriteAll(iDev, pcFileBuf, uiChunk);
            if (lCount != static_cast<ssize_t>(uiChunk)) {
                FLASH_Die("write error at 0x%lx on %s, write returned %d (error %s)\n",
                          static_cast<unsigned long>(uiDone), pszDev, static_cast<int>(lCount), strerror(errno));
            }
        } else {
            FLASH_Read(iDev, pcFlashBuf, uiChunk);
            if (memcmp(pcFileBuf, pcFlashBuf, uiChunk) != 0) {
                // uiDone counts from the start of the range; the address on the device is
                // uiFlashOffset higher.
                FLASH_Die("verification mismatch at 0x%lx\n", static_cast<unsigned long>(uiDone));
            }
        }
        uiDone += uiChunk;
    }
    printf("\n");
    fflush(stdout);
}

// Prints the progress of the full erase, uiStart being the bytes already passed: 0x1000000 of
// 0x4000000 gives 25 percent. The product is taken in 64 bits, as it would wrap in 32 once uiStart
// exceeds 42949672. A size of 0 shows 0 percent instead of dividing by it.
void EraseAllProgress(uint32_t uiEraseSize, uint32_t uiStart, uint32_t uiSize)
{
    unsigned int uiPercent = 0;
    if (uiSize != 0) {
        uiPercent = static_cast<unsigned int>(static_cast<uint64_t>(uiStart) * 100u / uiSize);
    }
    char szLine[FLASH_LINE_MAX];
    size_t ulLen = FLASH_FormatEraseAll(szLine, sizeof(szLine), uiEraseSize / 1024u, uiStart, uiPercent);
    fwrite(szLine, 1, ulLen, stdout);
    /* Flushed when the percentage moves, as the copy's progress is. */
    static unsigned int s_uiLastPercent = UINT32_MAX;
    // No percentage reaches the initial UINT32_MAX, so the first call flushes too.
    if (uiPercent != s_uiLastPercent) {
        s_uiLastPercent = uiPercent;
        fflush(nullptr);
    }
}

}  // namespace

int FLASH_FlashcpMain(int argc, char **argv)
{
    char *pcFileBuf = static_cast<char *>(FLASH_Malloc(FLASHCP_CHUNK));
    char *pcFlashBuf = static_cast<char *>(FLASH_Malloc(FLASHCP_CHUNK));
    uint32_t uiFileOffset = 0;
    uint32_t uiLength = 0;
    uint32_t uiFlashOffset = 0;

    // getopt keeps its position in globals, so an earlier scan in the same process would otherwise
    // be continued. With opterr at 0 and the leading colon in the option string getopt prints
    // nothing itself; an unknown option, a missing argument and -h all reach the usage text.
    optind = 1;
    opterr = 0;
    int iOpt;
    while ((iOpt = getopt(argc, argv, ":hg:l:o:")) != -1) {
        switch (iOpt) {
        case 'g':
            // Base 0 accepts decimal, hexadecimal and octal: 131072 and 0x20000 are the same
            // offset, while 010 means 8.
            uiFileOffset = static_cast<uint32_t>(strtoul(optarg, nullptr, 0));
            break;
        case 'l':
            uiLength = static_cast<uint32_t>(strtoul(optarg, nullptr, 0));
            break;
        case 'o':
            uiFlashOffset = static_cast<uint32_t>(strtoul(optarg, nullptr, 0));
            break;
        default:
            FlashcpUsage(argv[0]);
        }
    }
    if (argc - optind < 2) {
        FlashcpUsage(argv[0]);
    }
    const char *pszFile = argv[optind];
    const char *pszDev = argv[optind + 1];

    int iFile = FLASH_Open(pszFile, O_RDONLY);
    struct stat stFile;
    if (fstat(iFile, &stFile) != 0) {
        FLASH_Die("can't stat '%s' (error %s)\n", pszFile, strerror(errno));
    }
    int iDev = FLASH_Open(pszDev, O_RDWR | O_SYNC);
    struct mtd_info_user stInfo;
    memset(&stInfo, 0, sizeof(stInfo));
    // Doubles as the test that the target is an MTD device, before anything on it is changed.
    if (ioctl(iDev, MEMGETINFO, &stInfo) < 0) {
        fprintf(stderr, "update: %s is not a MTD flash device\n", pszDev);
        exit(1);
    }
    // Without -l, or with -l 0, the length is that of the whole file and the -g offset is not
    // deducted. A regular file read from a nonzero offset therefore needs an explicit length, or
    // the range check refuses it.
    if (uiLength == 0) {
        uiLength = static_cast<uint32_t>(stFile.st_size);
    }

    struct stat stDev;
    // writesize is the fallback; st_rdev identifies a device only when the node is one, so
    // FLASH_MinWriteUnit is asked just for a character device.
    uint32_t uiMinWrite = stInfo.writesize;
    if (fstat(iDev, &stDev) == 0 && S_ISCHR(stDev.st_mode)) {
        uiMinWrite = FLASH_MinWriteUnit(UPDATE_PATH_SYS_DEV_CHAR, stDev.st_rdev, stInfo.writesize);
    }
    FlashcpCheckRanges(&stFile, pszDev, &stInfo, uiMinWrite, uiFileOffset, uiLength, uiFlashOffset);
    FlashcpCheckBadBlocks(iDev, pszDev, &stInfo, uiFlashOffset, uiLength);
    FlashcpErase(iDev, pszDev, &stInfo, uiFlashOffset, uiLength);
    FlashcpPass(FLASH_PROGRESS_WRITE, iFile, iDev, pszDev, pcFileBuf, pcFlashBuf, uiFileOffset, uiLength,
                uiFlashOffset);
    FlashcpPass(FLASH_PROGRESS_VERIFY, iFile, iDev, pszDev, pcFileBuf, pcFlashBuf, uiFileOffset, uiLength,
                uiFlashOffset);

    close(iDev);
    close(iFile);
    free(pcFlashBuf);
    free(pcFileBuf);
    return 0;
}

// Erases the device from offset 0 upwards. Each round asks whether the block is bad, shows
// progress and erases; when the erase fails, FLASH_EraseFailAction decides from the flash type and
// the error whether the block is marked bad and the run goes on, or the run ends.
int FLASH_EraseAllMain(int argc, char **argv)
{
    if (argc < 2) {
        FLASH_Die("usage: %s DEVICE\n", argv[0]);
    }
    const char *pszDev = argv[1];
    int iDev = FLASH_Open(pszDev, O_RDWR);
    struct stat stDev;
    if (fstat(iDev, &stDev) != 0 || !S_ISCHR(stDev.st_mode)) {
        FLASH_Die("%s: not a char device\n", pszDev);
    }
    struct mtd_info_user stInfo;
    memset(&stInfo, 0, sizeof(stInfo));
    FLASH_Ioctl(iDev, MEMGETINFO, &stInfo);

    // The check starts enabled for every flash type. NAND may not go on without it, while other
    // types drop it after the first EOPNOTSUPP.
    unsigned int uiFlags = ERASEALL_FLAG_BADBLOCK;
    if (stInfo.type == MTD_NANDFLASH) {
        uiFlags |= ERASEALL_FLAG_NAND;
    }
    struct erase_info_user stErase;
    stErase.length = stInfo.erasesize;
    /* A zero erase size would never advance. */
    uint32_t uiStep = (stInfo.erasesize != 0) ? stInfo.erasesize : stInfo.size + 1u;
    // With an erase size of 0 the step is size + 1, so one round ends the loop.
    for (stErase.start = 0; stErase.start < stInfo.size; stErase.start += uiStep) {
        if ((uiFlags & ERASEALL_FLAG_BADBLOCK) != 0) {
            // The bad-block ioctls take a pointer to a 64-bit offset, but erase_info_user holds a
            // 32-bit one, hence the copy.
            loff_t llOffset = stErase.start;
            int iBad = ioctl(iDev, MEMGETBADBLOCK, &llOffset);
            if (iBad > 0) {
                printf("update: \nSkipping bad block at 0x%08x\n", stErase.start);
                fflush(stdout);
                // The loop's own increment still runs, so the next round starts at the following
                // block.
                continue;
            }
            if (iBad < 0) {
                if (errno != EOPNOTSUPP) {
                    FLASH_Die("MEMGETBADBLOCK error (error %s)\n", strerror(errno));
                }
                uiFlags &= ~ERASEALL_FLAG_BADBLOCK;
                // On NAND an erase can wipe the maker's bad-block marks, so it must not run
                // unchecked.
                if ((uiFlags & ERASEALL_FLAG_NAND) != 0) {
                    FLASH_Die("bad block check not available\n");
                }
            }
        }
        EraseAllProgress(stInfo.erasesize, stErase.start, stInfo.size);
        if (ioctl(iDev, MEMERASE, &stErase) < 0) {
            // Saved at once, because later calls may overwrite errno before the messages use it.
            int iErr = errno;
            bool bNand = (uiFlags & ERASEALL_FLAG_NAND) != 0;
            if (FLASH_EraseFailAction(bNand, iErr) != FLASH_ERASE_FAIL_MARK_BAD) {
                FLASH_Die("ioctl %#x failed (error %s)\n", static_cast<unsigned int>(MEMERASE), strerror(iErr));
            }
            /* A worn block: one such block must not fail every update and
             * leave the partition blank; the writers skip it once marked. */
            loff_t llOffset = stErase.start;
            FLASH_Ioctl(iDev, MEMSETBADBLOCK, &llOffset);
            printf("update: \nErase failed at 0x%08x (error %s), block marked bad\n", stErase.start, strerror(iErr));
            fflush(stdout);
        }
    }
    // The loop shows each position before its erase, so the final figure is still due: 0x100000
    // bytes in blocks of 0x20000 end after eight rounds with start equal to the size, which gives
    // 100 percent.
    EraseAllProgress(stInfo.erasesize, stErase.start, stInfo.size);
    printf("\n");
    fflush(stdout);
    close(iDev);
    return 0;
}
