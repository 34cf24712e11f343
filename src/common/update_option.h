#ifndef UPDATE_OPTION_H
#define UPDATE_OPTION_H

#include <cstdint>

/* Component bits of UPDATE_OPTION_S.UpdateType and of the partition map's mask. */
#define UPDATE_TYPE_UIMAGE 0x0001u
#define UPDATE_TYPE_PROGRAM 0x0002u
#define UPDATE_TYPE_UBOOT 0x0004u
#define UPDATE_TYPE_CONFIG 0x0008u
#define UPDATE_TYPE_BOOTLOGO 0x0010u
#define UPDATE_TYPE_ACTIVEX 0x0020u
#define UPDATE_TYPE_UPDATE 0x0040u /* first-stage run (no -loop) */
#define UPDATE_TYPE_OEM 0x0080u
#define UPDATE_TYPE_SLAVEUBOOT 0x0100u
#define UPDATE_TYPE_SLAVEKERNEL 0x0200u
#define UPDATE_TYPE_SLAVEPROGRAM 0x0400u
#define UPDATE_TYPE_TVCONFIG 0x0800u
#define UPDATE_TYPE_ALL 0x00A3u

#define TRANS_TYPE_TFTP 0
#define TRANS_TYPE_FTP 1
#define TRANS_TYPE_LOCAL 3
#define TRANS_TYPE_CLOUD 5
/* Values no command line produces; callers of the fetch may still pass them. */
#define TRANS_TYPE_RESERVED_LOCAL 2 /* read in place, like local */
#define TRANS_TYPE_RESERVED_TFTP 4  /* fetched like tftp */

#define UPDATE_SHOW_INNER 0
#define UPDATE_SHOW_VERSION 20
#define UPDATE_SHOW_USAGE 30

typedef struct {
    uint16_t UpdateType;
    uint16_t ShowType;
    uint16_t TransType;
    uint16_t ForceFlag;
    uint16_t RebootFlag;
    uint16_t DebugFlag;
    uint16_t PathFlag;
    uint16_t CheckFlag;
    char remote[32];
    char user[32];
    char password[32];
    char path[512];
    char url[256];
} UPDATE_OPTION_S;

#endif
