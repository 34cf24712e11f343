/* Two boot environment copies as read from flash. Whatever they hold, a
 * re-seal never leaves the board with fewer valid copies than one when it
 * found one. On plain files the erase is refused, so every run also takes
 * the write-back path. */
#include <cstring>
#include <vector>

#include "env/env_store.h"
#include "fuzz_common.h"

FUZZ_QUIET_INITIALIZE()

namespace {

/* Flag bits of the first input byte. */
const uint8_t kNewSmall = 0x01;
const uint8_t kSealSmall[2] = {0x02, 0x08};
const uint8_t kSealLarge[2] = {0x04, 0x10};

bool Valid(const std::vector<unsigned char> &vecBlock)
{
    for (uint32_t ulSize : {ENV_BLOCK_SMALL, ENV_BLOCK_LARGE}) {
        uint32_t uiStored = 0;
        memcpy(&uiStored, vecBlock.data(), sizeof(uiStored));
        if (vecBlock.size() >= ulSize && uiStored == UPDATE_EnvSealOf(vecBlock.data(), ulSize)) {
            return true;
        }
    }
    return false;
}

std::vector<unsigned char> ReadBack(const fuzz::MemFile &stFile)
{
    std::vector<unsigned char> vecBlock(ENV_BLOCK_LARGE, 0);
    FdGuard fd(open(stFile.Path(), O_RDONLY | O_CLOEXEC));
    ssize_t lRead = (fd.Get() >= 0) ? FUNC_PreadFull(fd.Get(), vecBlock.data(), vecBlock.size(), 0) : -1;
    vecBlock.resize(lRead > 0 ? static_cast<size_t>(lRead) : 0);
    return vecBlock;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t uiLen)
{
    if (uiLen < 2) {
        return 0;
    }
    const uint8_t ucFlags = pucData[0];
    const char *pszVersion = (ucFlags & kNewSmall) ? "BNV22P15" : "BNV21P01";
    /* The rest of the input is the two copies' data, split at its middle;
     * what it does not fill reads as erased flash. */
    size_t uiHalf = (uiLen - 1) / 2;
    const uint8_t *apucData[2] = {pucData + 1, pucData + 1 + uiHalf};
    size_t auiLen[2] = {uiHalf, uiLen - 1 - uiHalf};
    std::vector<unsigned char> avecBlock[2];
    for (int i = 0; i < 2; i++) {
        avecBlock[i].assign(ENV_BLOCK_LARGE, 0xFF);
        memcpy(avecBlock[i].data(), apucData[i], auiLen[i] < ENV_BLOCK_LARGE ? auiLen[i] : ENV_BLOCK_LARGE);
        if (ucFlags & kSealLarge[i]) {
            UPDATE_EnvSeal(avecBlock[i].data(), ENV_BLOCK_LARGE);
        } else if (ucFlags & kSealSmall[i]) {
            UPDATE_EnvSeal(avecBlock[i].data(), ENV_BLOCK_SMALL);
        }
    }
    fuzz::MemFile stPrimary(avecBlock[0].data(), avecBlock[0].size());
    fuzz::MemFile stBackup(avecBlock[1].data(), avecBlock[1].size());
    if (!stPrimary.Ok() || !stBackup.Ok()) {
        return 0;
    }
    bool bAnyBefore = Valid(avecBlock[0]) || Valid(avecBlock[1]);
    (void)UpdateEnvCrc(stPrimary.Path(), stBackup.Path(), pszVersion);
    if (bAnyBefore && !Valid(ReadBack(stPrimary)) && !Valid(ReadBack(stBackup))) {
        abort();
    }
    return 0;
}
