/* The device capability file's language settings. */
#include <cstring>

#include "custom/custom.h"
#include "fuzz_common.h"

// Feeds each input to UPDATE_GetXmlLanguage as a file and aborts when a failing call has changed
// either out-parameter.
FUZZ_QUIET_INITIALIZE()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t uiLen)
{
    fuzz::MemFile stFile(pucData, uiLen);
    if (!stFile.Ok()) {
        return 0;
    }
    uint32_t auiSupport[LANGUAGE_SUPPORT_WORDS];
    // Both outputs start as 0xA5 bytes, so a stray zero or small value written on the failing path
    // is noticed.
    memset(auiSupport, 0xA5, sizeof(auiSupport));
    uint8_t ucDefault = 0xA5;
    if (UPDATE_GetXmlLanguage(stFile.Path(), auiSupport, &ucDefault) != 0) {
        /* A refused file leaves both out-parameters alone. */
        for (uint32_t uiWord : auiSupport) {
            if (uiWord != 0xA5A5A5A5u) {
                abort();
            }
        }
        if (ucDefault != 0xA5) {
            abort();
        }
    }
    return 0;
}
