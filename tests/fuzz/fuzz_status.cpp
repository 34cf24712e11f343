/* The download status record as the progress fold reads it back. */
#include <cstring>
#include <string>

#include "common/update_rate.h"
#include "fuzz_common.h"
#include "test_files.h"

namespace {

ScratchDir *g_pDir = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::Quiet();
    g_pDir = new ScratchDir("fuzz_status");
    UPDATE_SetStatusPaths(g_pDir->Path("rate").c_str(), g_pDir->Path("download").c_str());
    snprintf(g_stDownload.Url, sizeof(g_stDownload.Url), "%s", "http://127.0.0.1/Program.bin");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t uiLen)
{
    FILE *pFile = fopen(g_pDir->Path("download").c_str(), "w");
    if (pFile == nullptr) {
        return 0;
    }
    fwrite(pucData, 1, uiLen, pFile);
    fclose(pFile);
    g_stProgress.Error = 0;
    g_stProgress.Rate = 0;
    UPDATE_SetRate(50);
    std::string strRate = ReadWhole(g_pDir->Path("rate"));
    unsigned long ulRate = strtoul(strRate.c_str(), nullptr, 10);
    /* A folded figure stays a percentage, or reads as the failure value. */
    if (!(ulRate <= 100 || ulRate == 101) || (g_stProgress.Error == 0 && g_stProgress.Rate > 100)) {
        abort();
    }
    return 0;
}
