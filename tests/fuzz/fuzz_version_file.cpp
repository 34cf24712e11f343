/* The installed version file. */
#include <cstring>

#include "fuzz_common.h"
#include "package/version.h"

// Hands the input over as a version file, has it read into five text buffers, and aborts when the
// reader returns non-zero or the first, date or time text is too long.
FUZZ_QUIET_INITIALIZE()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t uiLen)
{
    fuzz::MemFile stFile(pucData, uiLen);
    if (!stFile.Ok()) {
        return 0;
    }
    char szPub[129] = {0};
    char szNew[129] = {0};
    char szInner[129] = {0};
    char szDate[11] = {0};
    char szTime[9] = {0};
    const UPDATE_VERSION_TEXTS_S stOut = {szPub, szNew, szInner, szDate, szTime};
    if (UPDATE_ReadVersionFile(stFile.Path(), nullptr, &stOut) != 0) {
        abort();
    }
    // Date and time may fill their buffers up to the terminator.
    if (strlen(szPub) > 123 || strlen(szDate) > 10 || strlen(szTime) > 8) {
        abort();
    }
    return 0;
}
