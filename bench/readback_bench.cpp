/* Times the two read-backs of images the tool has just written, on the
 * same partitions in the same run: hashed into the image digest, and
 * compared with the package's checked copy. Arguments: the package, then
 * DEV:INDEX for each image (its table index), then the rounds. Prints one
 * line per way, milliseconds, best of the rounds; fails when a partition
 * does not hold its image. */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "flash/flash_readback.h"
#include "package/package.h"
#include "package/package_seal.h"

namespace {

struct Target {
    std::string strDev;
    uint32_t uiOffset;
    uint32_t uiLength;
};

double Ms(std::chrono::steady_clock::time_point tStart)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - tStart).count();
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: %s PACKAGE DEV:INDEX... ROUNDS\n", argv[0]);
        return 2;
    }
    int iRounds = atoi(argv[argc - 1]);
    uint32_t uiCount = 0;
    std::unique_ptr<UPDATE_FILE_S, decltype(&free)> pstTable(UPDATE_GetFileStruct(argv[1], &uiCount), &free);
    if (pstTable == nullptr) {
        fprintf(stderr, "cannot read the table of %s\n", argv[1]);
        return 1;
    }
    std::vector<Target> vecTargets;
    for (int i = 2; i < argc - 1; i++) {
        const char *pszColon = strrchr(argv[i], ':');
        if (pszColon == nullptr) {
            return 2;
        }
        const UPDATE_FILE_S *pstEntry =
            UPDATE_FileEntry(pstTable.get(), uiCount, static_cast<uint32_t>(strtoul(pszColon + 1, nullptr, 10)));
        vecTargets.push_back({std::string(argv[i], static_cast<size_t>(pszColon - argv[i])), pstEntry->FileOffset,
                              pstEntry->FileLength});
    }
    UPDATE_VERIFIED_S stCopy;
    UPDATE_VerifiedInit(&stCopy);
    const UPDATE_TAKE_PATHS_S stTake = {argv[1], "/proc/self/fd", 0};
    if (UPDATE_TakePackage(argv[1], &stTake, &stCopy) != 0) {
        fprintf(stderr, "cannot take %s as the package\n", argv[1]);
        return 1;
    }
    int iFd = FLASH_CheckedCopy(&stCopy);
    double dHash = 1e30;
    double dCompare = 1e30;
    int iRet = 0;
    for (int r = 0; r < iRounds && iRet == 0; r++) {
        auto tStart = std::chrono::steady_clock::now();
        for (const Target &t : vecTargets) {
            unsigned char auc[FLASH_SHA256_LEN];
            if (FLASH_ReadBackDigest(t.strDev.c_str(), 0, t.uiOffset, t.uiLength, auc) != 0) {
                iRet = 1;
            }
        }
        double d = Ms(tStart);
        dHash = (d < dHash) ? d : dHash;
        tStart = std::chrono::steady_clock::now();
        for (const Target &t : vecTargets) {
            if (FLASH_ReadBackEquals(t.strDev.c_str(), 0, iFd, t.uiOffset, t.uiLength) != 1) {
                fprintf(stderr, "%s does not hold its image\n", t.strDev.c_str());
                iRet = 1;
            }
        }
        d = Ms(tStart);
        dCompare = (d < dCompare) ? d : dCompare;
    }
    UPDATE_VerifiedRelease(&stCopy);
    if (iRet == 0) {
        printf("read-back of %zu images, best of %d: hashed %.0f ms, compared with the checked copy %.0f ms (%.2f)\n",
               vecTargets.size(), iRounds, dHash, dCompare, dCompare / dHash);
    }
    return iRet;
}
