#ifndef COMPONENT_H
#define COMPONENT_H

#include <cstddef>
#include <cstdint>

#include "flash/flash_writer.h"
#include "flash/partition_map.h"

#define COMPONENT_WORDS 3
#define COMPONENT_RATES 2

/* The full set, which has no row: its command word and its request name. */
#define COMPONENT_ALL_WORD "all"
#define COMPONENT_ALL_REQUEST "All.bin"

/* Row flags. */
#define COMPONENT_ENGINE 0x01u      /* an install request writes it */
#define COMPONENT_IMAGE 0x02u       /* written from a package image; without, its partition is cleared */
#define COMPONENT_SHOW_ENTRY 0x04u  /* its table entry is printed, not only logged */
#define COMPONENT_STOPS 0x08u       /* a failed write ends the request */
#define COMPONENT_THEN_LOADER 0x10u /* the forced boot loader is written right after it */
#define COMPONENT_HANDED 0x20u      /* its first word names it to the second stage */
#define COMPONENT_RUNTIME 0x40u     /* /var/runtime is taken out of use before the write */
#define COMPONENT_IF_BOARD 0x80u    /* its usage line shows only where the board has it */
#define COMPONENT_STOPS_GC 0x100u   /* on NOR, a request for it stops the jffs2 collectors first */
#define COMPONENT_NO_REQUEST 0x200u /* named, but no request of its own installs it */

/* One component: everything the command line, the check, the engine, the
 * single mode and the hand-over know of it. */
typedef struct {
    uint64_t ulBit;                        /* UPDATE_TYPE_* */
    const char *apszWord[COMPONENT_WORDS]; /* command-line words */
    const char *pszRequest;                /* install request name */
    const char *pszResult;                 /* name in the success report; NULL: not reported */
    const char *pszName;                   /* name in the check's and the engine's messages */
    int iSlot;                             /* partition slot; -1: none */
    unsigned int uiRegion;                 /* flash layout region */
    unsigned int uiMethod;                 /* FLASH_METHOD_* of its partition */
    const char *pszSingleFile;             /* image file of the single mode; NULL: not offered */
    const char *pszBanner;                 /* printed before the engine writes it */
    const char *pszFailure;                /* logged when the write fails; NULL: nothing */
    const char *pszPhase;                  /* the console's word for it; NULL: the region's name */
    const char *pszUsage;                  /* its line of the usage text; NULL: none */
    unsigned int uiUsageLine;              /* the line's place among the components' lines */
    unsigned char aucRate[COMPONENT_RATES]; /* progress reported before it, whether asked or not; 0 ends */
    unsigned int uiFlags;
} UPDATE_COMPONENT_S;

typedef struct {
    const UPDATE_COMPONENT_S *pstRow; /* in the engine's order */
    size_t uiCount;
} UPDATE_COMPONENT_TABLE_S;

/* The components of this build; tests put their own in its place. */
extern const UPDATE_COMPONENT_TABLE_S *g_pstComponentTable;

/* The package's update tool and customisation archive sit after the map's
 * program entry; without a map, after the default one. */
uint32_t UPDATE_ToolIndex(const PARTITION_INFO_S *pstMap);
uint32_t UPDATE_CustomIndex(const PARTITION_INFO_S *pstMap);

/* The row of one component bit, or NULL. */
const UPDATE_COMPONENT_S *UPDATE_FindComponent(uint64_t ulBit);
/* The row a command-line word names, or NULL. */
const UPDATE_COMPONENT_S *UPDATE_FindComponentWord(const char *pszWord);

#endif
