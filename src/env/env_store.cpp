#define UPDATE_LOG_MODULE "update_nvram"
#include "env/env_store.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "common/func_io.h"
#include "common/update_log.h"
#include "env/env_crc.h"
#include "package/version.h"

static_assert(sizeof(FLASH_ERASE_INFO_S) == sizeof(struct erase_info_user), "MEMERASE takes erase_info_user");
static_assert(MEMERASE == 0x40084D02, "MEMERASE request number");

namespace {

using EnvBuffer = std::unique_ptr<unsigned char, decltype(&free)>;

/* One copy on its way through the re-seal. */
struct EnvCopy {
    const char *pszTag;  /* "Env" or "BakEnv", as the messages name the copy */
    int iFd;
    unsigned char *pucBlock;
    unsigned char aucOldWord[4]; /* the seal as read: with the rest of the block, the old copy */
    bool bValid;                 /* sealed for one of the two block sizes when read */
};

bool IsSealedAs(const unsigned char *pucBlock, ssize_t lRead, uint32_t ulSize)
{
    if (lRead < static_cast<ssize_t>(ulSize)) {
        return false;
    }
    uint32_t uiStored = static_cast<uint32_t>(pucBlock[0]) | (static_cast<uint32_t>(pucBlock[1]) << 8) |
                        (static_cast<uint32_t>(pucBlock[2]) << 16) | (static_cast<uint32_t>(pucBlock[3]) << 24);
    return uiStored == UPDATE_EnvSealOf(pucBlock, ulSize);
}

int SeekStart(int iFd)
{
    off_t lRet = lseek(iFd, 0, SEEK_SET);
    if (lRet != 0) {
        UPDATE_LOG_PRINT("Failed to opt file postion\n");
        return (lRet < 0) ? static_cast<int>(lRet) : -1;
    }
    return 0;
}

enum EnvStep { ENV_STEP_BEFORE_ERASE, ENV_STEP_ERASE_ISSUED };

bool HoldsBlock(const EnvCopy &stCopy, uint32_t ulSize, unsigned char *pucVerify, int *piErr)
{
    *piErr = 0;
    if (lseek(stCopy.iFd, 0, SEEK_SET) != 0) {
        *piErr = errno;
        return false;
    }
    ssize_t lRead = FUNC_ReadFull(stCopy.iFd, pucVerify, ulSize);
    if (lRead < 0) {
        *piErr = errno;
    }
    return lRead == static_cast<ssize_t>(ulSize) && memcmp(pucVerify, stCopy.pucBlock, ulSize) == 0;
}

/* Erase, write and read back one copy. *peStep tells the caller whether the
 * flash may have been changed. */
int ProgramCopy(const EnvCopy &stCopy, uint32_t ulSize, unsigned char *pucVerify, EnvStep *peStep)
{
    *peStep = ENV_STEP_BEFORE_ERASE;
    int iRet = SeekStart(stCopy.iFd);
    if (iRet != 0) {
        return iRet;
    }
    FLASH_ERASE_INFO_S stFhEraseInfo;
    memset(&stFhEraseInfo, 0, sizeof(stFhEraseInfo));
    stFhEraseInfo.start = 0;
    stFhEraseInfo.length = ulSize;
    *peStep = ENV_STEP_ERASE_ISSUED;
    iRet = ioctl(stCopy.iFd, MEMERASE, &stFhEraseInfo);
    if (iRet != 0) {
        int iErr = errno;
        UPDATE_LOG_PRINT("%s Failed to erase flash stFhEraseInfo (0x%x, 0x%x), lRet=%d\n", stCopy.pszTag,
                         stFhEraseInfo.start, stFhEraseInfo.length, iRet);
        UPDATE_LOG("%s erase: %s\n", stCopy.pszTag, strerror(iErr));
        return iRet;
    }
    iRet = SeekStart(stCopy.iFd);
    if (iRet != 0) {
        return iRet;
    }
    if (FUNC_WriteFull(stCopy.iFd, stCopy.pucBlock, ulSize) != 0) {
        int iErr = errno;
        UPDATE_LOG_PRINT("Failed to wirte bakenv");
        UPDATE_LOG("%s write: %s\n", stCopy.pszTag, strerror(iErr));
        return -1;
    }
    /* O_SYNC only says the driver took the bytes; reading them back says the
     * flash holds them. */
    int iErr = 0;
    if (!HoldsBlock(stCopy, ulSize, pucVerify, &iErr)) {
        UPDATE_LOG_PRINT("%s Failed to verify flash\n", stCopy.pszTag);
        UPDATE_LOG("%s read-back: %s\n", stCopy.pszTag, (iErr != 0) ? strerror(iErr) : "bytes differ");
        return -1;
    }
    return 0;
}

/* A copy whose erase was issued may no longer hold its old seal: put the old
 * bytes back unless it still holds them (an erase refused before it began
 * left them; programming them again is wear and no gain). Every step is
 * tried whatever the one before gave (an erase that stopped at a bad block
 * still erased the blocks before it); the read-back decides. */
void RestoreCopy(EnvCopy &stCopy, uint32_t ulSize, unsigned char *pucVerify)
{
    memcpy(stCopy.pucBlock, stCopy.aucOldWord, sizeof(stCopy.aucOldWord));
    int iErr = 0;
    if (HoldsBlock(stCopy, ulSize, pucVerify, &iErr)) {
        UPDATE_LOG_PRINT("%s old copy still in place\n", stCopy.pszTag);
        return;
    }
    FLASH_ERASE_INFO_S stFhEraseInfo = {0, ulSize};
    if (lseek(stCopy.iFd, 0, SEEK_SET) == 0) {
        (void)ioctl(stCopy.iFd, MEMERASE, &stFhEraseInfo);
    }
    if (lseek(stCopy.iFd, 0, SEEK_SET) == 0) {
        (void)FUNC_WriteFull(stCopy.iFd, stCopy.pucBlock, ulSize);
    }
    if (!HoldsBlock(stCopy, ulSize, pucVerify, &iErr)) {
        UPDATE_LOG_PRINT("%s Failed to write back the old copy\n", stCopy.pszTag);
        return;
    }
    UPDATE_LOG_PRINT("%s old copy written back\n", stCopy.pszTag);
}

/* Program one sealed copy and, on a failure past the erase, restore it. */
int ResealCopy(EnvCopy &stCopy, uint32_t ulSize, unsigned char *pucVerify)
{
    EnvStep eStep = ENV_STEP_BEFORE_ERASE;
    int iRet = ProgramCopy(stCopy, ulSize, pucVerify, &eStep);
    /* A copy that was not valid has nothing worth writing back. */
    if (iRet != 0 && eStep == ENV_STEP_ERASE_ISSUED && stCopy.bValid) {
        RestoreCopy(stCopy, ulSize, pucVerify);
    }
    return iRet;
}

}  // namespace

int UPDATE_CompareVersionPair(const char *pszText, size_t uiPos, const char *pszPair)
{
    char szField[3] = {0};
    if (pszText != nullptr) {
        size_t uiLen = strnlen(pszText, uiPos + 2);
        for (size_t i = uiPos; i < uiLen; i++) {
            szField[i - uiPos] = pszText[i];
        }
    }
    return strncmp(szField, pszPair, 2);
}

uint32_t UPDATE_EnvBlockSize(const char *pszImagePubVersion)
{
    int iMajor = UPDATE_CompareVersionPair(pszImagePubVersion, 3, "22");
    if (iMajor > 0 || (iMajor == 0 && UPDATE_CompareVersionPair(pszImagePubVersion, 6, "15") >= 0)) {
        return ENV_BLOCK_SMALL;
    }
    return ENV_BLOCK_LARGE;
}

uint32_t UPDATE_EnvSealOf(const unsigned char *pucBlock, uint32_t ulSize)
{
    return Crc32(0, pucBlock + 4, static_cast<int>(ulSize - 4));
}

void UPDATE_EnvSeal(unsigned char *pucBlock, uint32_t ulSize)
{
    uint32_t uiCrc = UPDATE_EnvSealOf(pucBlock, ulSize);
    for (int i = 0; i < 4; i++) {
        pucBlock[i] = static_cast<unsigned char>(uiCrc >> (8 * i));
    }
}

int UpdateEnvCrc(const char *pszPrimary, const char *pszBackup, const char *pszImagePubVersion)
{
    const uint32_t ulSize = UPDATE_EnvBlockSize(pszImagePubVersion);

    /* Buffers of the larger size whatever the block size. */
    EnvBuffer pEnv(static_cast<unsigned char *>(malloc(ENV_BLOCK_LARGE)), &free);
    if (!pEnv) {
        UPDATE_LOG_PRINT("malloc environment failed.\n");
        return -1;
    }
    EnvBuffer pBakEnv(static_cast<unsigned char *>(malloc(ENV_BLOCK_LARGE)), &free);
    if (!pBakEnv) {
        UPDATE_LOG_PRINT("malloc environment_bak failed.\n");
        return -1;
    }
    EnvBuffer pVerify(static_cast<unsigned char *>(malloc(ENV_BLOCK_LARGE)), &free);
    if (!pVerify) {
        UPDATE_LOG_PRINT("malloc environment verify failed.\n");
        return -1;
    }
    memset(pEnv.get(), 0, ENV_BLOCK_LARGE);
    memset(pBakEnv.get(), 0, ENV_BLOCK_LARGE);

    FdGuard fdEnv(open(pszPrimary, O_RDWR | O_SYNC | O_CLOEXEC));
    if (fdEnv.Get() < 0) {
        UPDATE_LOG_PRINT("Failed to open %s\n", pszPrimary);
        return -1;
    }
    /* A backup that does not open shows up as its failed read. */
    FdGuard fdBakEnv(open(pszBackup, O_RDWR | O_SYNC | O_CLOEXEC));

    EnvCopy stEnv = {"Env", fdEnv.Get(), pEnv.get(), {0}, false};
    EnvCopy stBakEnv = {"BakEnv", fdBakEnv.Get(), pBakEnv.get(), {0}, false};

    /* The larger block is read whatever the new size, so that an old seal of
     * either size can be recognised. */
    int iRet = SeekStart(stEnv.iFd);
    if (iRet != 0) {
        return iRet;
    }
    ssize_t lEnvRead = FUNC_ReadFull(stEnv.iFd, stEnv.pucBlock, ENV_BLOCK_LARGE);
    if (lEnvRead < 0) {
        UPDATE_LOG_PRINT("Env Failed to read flash\n");
        return -1;
    }
    ssize_t lBakRead = -1;
    if (stBakEnv.iFd >= 0 && lseek(stBakEnv.iFd, 0, SEEK_SET) == 0) {
        lBakRead = FUNC_ReadFull(stBakEnv.iFd, stBakEnv.pucBlock, ENV_BLOCK_LARGE);
    }
    if (lBakRead < 0) {
        UPDATE_LOG_PRINT("BakEnv Failed to read flash\n");
        return -1;
    }

    const ssize_t alRead[2] = {lEnvRead, lBakRead};
    EnvCopy *apstCopy[2] = {&stEnv, &stBakEnv};
    for (int i = 0; i < 2; i++) {
        apstCopy[i]->bValid = IsSealedAs(apstCopy[i]->pucBlock, alRead[i], ENV_BLOCK_SMALL) ||
                              IsSealedAs(apstCopy[i]->pucBlock, alRead[i], ENV_BLOCK_LARGE);
    }
    if (!stEnv.bValid && !stBakEnv.bValid) {
        /* The boot loader runs on its built-in settings; a seal over these
         * bytes would make it take them instead. */
        UPDATE_LOG_PRINT("Env and BakEnv hold no valid environment, left as they are\n");
        return ENV_RESEAL_NONE_VALID;
    }

    /* Both sealed before either is erased; the copy programmed second keeps
     * its old seal until the first is known good, so one copy is always
     * valid. A copy without a valid seal (erased by a cut in an earlier run,
     * say) takes the other copy's data: sealing its own bytes would make the
     * boot loader take garbage, and re-sealing only the good copy would leave
     * a moment with no valid copy at all. */
    for (EnvCopy *pstCopy : apstCopy) {
        memcpy(pstCopy->aucOldWord, pstCopy->pucBlock, sizeof(pstCopy->aucOldWord));
        UPDATE_EnvSeal(pstCopy->pucBlock, ulSize);
    }
    for (int i = 0; i < 2; i++) {
        if (!apstCopy[i]->bValid) {
            memcpy(apstCopy[i]->pucBlock, apstCopy[1 - i]->pucBlock, ulSize);
            UPDATE_LOG_PRINT("%s holds no valid environment, written from %s\n", apstCopy[i]->pszTag,
                             apstCopy[1 - i]->pszTag);
        }
    }

    /* A rebuilt copy goes first: erasing the one valid copy first, a cut
     * before its write left none. */
    if (!stBakEnv.bValid) {
        apstCopy[0] = &stBakEnv;
        apstCopy[1] = &stEnv;
    }
    for (EnvCopy *pstCopy : apstCopy) {
        iRet = ResealCopy(*pstCopy, ulSize, pVerify.get());
        if (iRet != 0) {
            return iRet;
        }
    }
    return 0;
}
