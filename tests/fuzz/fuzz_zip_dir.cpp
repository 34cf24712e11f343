/* mkpackage's listing of a customisation archive's central directory. */
#include "../../tools/mkpackage/zip_dir.h"

// Lists each input as an archive and, when MK_ListZip returns 0, aborts if an entry name is longer
// than the whole input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t uiLen)
{
    std::vector<MK_ZIP_ENTRY_S> vecEntries;
    std::string strError;
    if (MK_ListZip(pucData, uiLen, &vecEntries, &strError) == 0) {
        for (const MK_ZIP_ENTRY_S &stEntry : vecEntries) {
            if (stEntry.strName.size() > uiLen) {
                abort();
            }
        }
    }
    return 0;
}
