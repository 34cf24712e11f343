#ifndef MKPACKAGE_ZIP_DIR_H
#define MKPACKAGE_ZIP_DIR_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct MK_ZIP_ENTRY_S {
    std::string strName;
    uint32_t uiSize;
    uint32_t uiCompressed;
};

/* The entries of a zip archive (the uiLen bytes at pucData) as its central
 * directory lists them. 0, or -1 with *pstrError saying what is wrong. */
int MK_ListZip(const unsigned char *pucData, size_t uiLen, std::vector<MK_ZIP_ENTRY_S> *pvecEntries,
               std::string *pstrError);

#endif
