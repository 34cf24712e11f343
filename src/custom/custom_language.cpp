// Turns the language settings of a device capability XML file into the short text block that is
// kept as configuration. UPDATE_GetXmlLanguage yields four 32-bit support words and a current
// code, accepted only if the code's bit is set in those words; UPDATE_FormatCfgInfo then renders
// both, taking the code's name from the table. Codes are cut to their low 8 bits throughout, and
// nothing here keeps state between calls.
#define UPDATE_LOG_MODULE "update_comm"
#include "custom/custom.h"

#include "common/update_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mxml.h>
#include <sys/stat.h>

// Code 39 has no row, so it can pass the support check and still have no name;
// UPDATE_FormatCfgInfo then returns -1.
const LANGUAGE_NAME_S g_astLanguageName[LANGUAGE_TABLE_SIZE] = {
    {0, "ZH"},     {1, "EN"},     {2, "ZH_TW"},  {3, "JA"},  {4, "KO"},     {5, "FR"},
    {6, "ES"},     {7, "RU"},     {8, "DE"},     {9, "FA"},  {10, "PL"},    {11, "ID"},
    {12, "TH"},    {13, "PT"},    {14, "AR"},    {15, "IW"}, {16, "IT"},    {17, "EL"},
    {18, "CS"},    {19, "TR"},    {20, "DA"},    {21, "NO"}, {22, "RO"},    {23, "DU"},
    {24, "SK"},    {25, "HU"},    {26, "BUL"},   {27, "CRO"}, {28, "LV"},   {29, "UK"},
    {30, "SER"},   {31, "VN"},    {32, "UZ"},    {33, "KK"}, {34, "ES_MX"}, {35, "PT_BR"},
    {36, "FI"},    {37, "SV"},    {38, "SW"},    {40, "ET"}, {41, "LT"},
};

namespace {

#define LANGUAGE_CODE_LIMIT 128

// Deleter for the parsed tree; unique_ptr does not call it when loading gave NULL.
void DeleteTree(mxml_node_t *pstNode)
{
    mxmlDelete(pstNode);
}

} // namespace

const char *UPDATE_GetLanguageName(uint32_t uiCode)
{
    uint32_t uiLow = uiCode & 0xFFu;
    for (const LANGUAGE_NAME_S &stRow : g_astLanguageName) {
        if (stRow.uiCode == uiLow) {
            /* The unused rows have code 0 but come after the row for code 0. */
            return stRow.szName;
        }
    }
    return nullptr;
}

int UPDATE_IsLanguageSupported(const uint32_t auiSupport[LANGUAGE_SUPPORT_WORDS], uint32_t uiCode)
{
    // Code 34 is bit 2 of word 1 (34 / 32 = 1, 34 % 32 = 2). Codes from 128 up would index past
    // the four words, so they count as unsupported, LANGUAGE_NONE among them.
    uint32_t uiLow = uiCode & 0xFFu;
    if (uiLow >= LANGUAGE_CODE_LIMIT) {
        return 0;
    }
    return ((auiSupport[uiLow / 32] >> (uiLow % 32)) & 1u) ? 1 : 0;
}

int UPDATE_IsAllZero(const uint32_t *puiWords, uint32_t uiCount)
{
    for (uint32_t i = 0; i < uiCount; i++) {
        if (puiWords[i] != 0) {
            return 0;
        }
    }
    return 1;
}

int UPDATE_GetXmlLanguage(const char *pszDevcap, uint32_t auiSupport[LANGUAGE_SUPPORT_WORDS],
                          uint8_t *pucDefault)
{
    struct stat st;
    if (stat(pszDevcap, &st) != 0) {
        UPDATE_LOG_PRINT("%s inexistence\n", pszDevcap);
        return -1;
    }
    FILE *fp = fopen(pszDevcap, "r");
    if (fp == nullptr) {
        UPDATE_LOG_PRINT("Failed to open file(%s)\n", pszDevcap);
        return -1;
    }
    std::unique_ptr<mxml_node_t, void (*)(mxml_node_t *)> pstTree(mxmlLoadFile(nullptr, fp, MXML_NO_CALLBACK),
                                                                   DeleteTree);
    // The tree is in memory by now, so the file can be closed before the result is tested, which
    // covers the failure path too.
    fclose(fp);
    if (pstTree == nullptr) {
        UPDATE_LOG_PRINT("XmlNode is NULL.\n");
        return -1;
    }
    uint32_t auiSet[LANGUAGE_SUPPORT_WORDS] = {0};
    mxml_node_t *pstCustom = mxmlFindElement(pstTree.get(), pstTree.get(), "ACustomCfg", nullptr, nullptr,
                                             MXML_DESCEND);
    if (pstCustom == nullptr) {
        UPDATE_LOG_PRINT("A custom node is NULL.\n");
    } else {
        const char *pszAttr = mxmlElementGetAttr(pstCustom, "SupportLanguage");
        // Up to four decimal words split by commas: strtoul stops at the comma and strchr finds
        // the next one. "3,4" gives {3, 4, 0, 0}; words not given stay 0.
        for (int i = 0; pszAttr != nullptr && i < LANGUAGE_SUPPORT_WORDS; i++) {
            auiSet[i] = (uint32_t)strtoul(pszAttr, nullptr, 10);
            pszAttr = strchr(pszAttr, ',');
            if (pszAttr != nullptr) {
                pszAttr++;
            }
        }
    }
    uint32_t uiCode = LANGUAGE_NONE;
    mxml_node_t *pstCur = mxmlFindElement(pstTree.get(), pstTree.get(), "CurLanguage", nullptr, nullptr,
                                          MXML_DESCEND);
    if (pstCur == nullptr) {
        UPDATE_LOG_PRINT("Current language node is NULL.\n");
    } else {
        const char *pszText = mxmlGetText(pstCur, nullptr);
        if (pszText != nullptr) {
            // Text without a leading number reads as code 0, not as LANGUAGE_NONE.
            uiCode = (uint32_t)strtoul(pszText, nullptr, 10) & 0xFFu;
        }
    }
    if (uiCode == LANGUAGE_NONE && UPDATE_IsAllZero(auiSet, LANGUAGE_SUPPORT_WORDS)) {
        UPDATE_LOG_PRINT("Default and support language are inexistence.\n");
        return -1;
    }
    // A missing current language is still 255 here and fails this test even when the support set
    // is filled.
    if (!UPDATE_IsLanguageSupported(auiSet, uiCode)) {
        UPDATE_LOG_PRINT("Default language(%u) is not in support language(%u/%u/%u/%u).\n", uiCode, auiSet[0],
                         auiSet[1], auiSet[2], auiSet[3]);
        return -1;
    }
    // Written only after every check has passed, so a failing call leaves the caller's values
    // alone.
    memcpy(auiSupport, auiSet, sizeof(auiSet));
    *pucDefault = (uint8_t)uiCode;
    return 0;
}

int UPDATE_FormatCfgInfo(const uint32_t auiSupport[LANGUAGE_SUPPORT_WORDS], uint8_t ucDefault, char *pszBuf,
                         unsigned int uiSize)
{
    const char *pszName = UPDATE_GetLanguageName(ucDefault);
    if (pszName == nullptr) {
        return -1;
    }
    char szDefault[64] = {0};
    char szSupport[64] = {0};
    snprintf(szDefault, sizeof(szDefault), "DEFAULT_LANGUAGE:%s", pszName);
    // The words go out in hexadecimal although the XML gives them in decimal: 10 becomes "a". The
    // longest line is 17 + 4 * 8 + 3 = 52 characters, which fits the 64 bytes.
    snprintf(szSupport, sizeof(szSupport), "SUPPORT_LANGUAGE:%x,%x,%x,%x", auiSupport[0], auiSupport[1],
             auiSupport[2], auiSupport[3]);
    memset(pszBuf, 0, uiSize);
    int iLen = snprintf(pszBuf, uiSize, "@@\r\nE_CONFIG_VER:1.00\r\n%s\r\n%s\r\n$$\r\n", szDefault, szSupport);
    // snprintf returns the length the full text needs, so a result of uiSize or more means it was
    // cut; the cut text stays in pszBuf.
    return (iLen < 0 || (unsigned int)iLen >= uiSize) ? -1 : iLen;
}
