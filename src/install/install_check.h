#ifndef INSTALL_CHECK_H
#define INSTALL_CHECK_H

#include <cstddef>
#include <cstdint>

#include "flash/partition_map.h"
#include "package/package.h"

/* What a request asks of a package, besides its component bits. */
typedef struct {
    uint64_t ulUpdateType; /* the run's component bits, first-stage bit included */
    int bHandOver;         /* the first stage hands the request to the package's tool */
    int bForceUboot;       /* the forced boot-loader rule applies to this installation */
    int bProbeDevices;     /* on NAND, measure the partitions' good blocks as the writer does */
} UPDATE_REQUEST_S;

/* What the check found: of the image components the request names (plus a
 * forced boot loader), those the package carries and those it lacks. */
typedef struct {
    uint64_t ulCarried;
    uint64_t ulMissing;
} UPDATE_REQUEST_RESULT_S;

/* The one check of a request against a package and a partition map, made
 * before anything changes: every table entry the request will use lies in
 * the package file pszPackage, does not wrap 32 bits and fits its
 * partition. A component the package lacks is reported (logged) and left
 * out; a request that would then install nothing is refused. 0, or -1 with
 * the reason printed. */
[[nodiscard]]
int UPDATE_CheckRequest(const PARTITION_INFO_S *pstMap, const UPDATE_REQUEST_S *pstRequest, const char *pszPackage,
                        const UPDATE_FILE_S *pstTable, uint32_t uiCount, UPDATE_REQUEST_RESULT_S *pstResult);

/* 1 when a run of these component bits, with this package, is a first
 * stage that hands the installation over to the package's tool. */
[[nodiscard]]
int UPDATE_WillHandOver(const PARTITION_INFO_S *pstMap, uint64_t ulUpdateType, const UPDATE_FILE_S *pstTable,
                        uint32_t uiCount);

/* The names of the components in ulBits, blank-separated, into pszOut. */
void UPDATE_ComponentNames(uint64_t ulBits, char *pszOut, size_t uiLen);

#endif
