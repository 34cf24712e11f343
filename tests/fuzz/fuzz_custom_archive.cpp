/* The customisation archive's entry check, which runs before anything of the
 * archive is unpacked. */
#include "custom/custom.h"
#include "fuzz_common.h"

FUZZ_QUIET_INITIALIZE()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t uiLen)
{
    fuzz::MemFile stFile(pucData, uiLen);
    if (!stFile.Ok()) {
        return 0;
    }
    (void)UPDATE_CheckCustomArchive(stFile.Path());
    return 0;
}
