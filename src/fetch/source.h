#ifndef SOURCE_H
#define SOURCE_H

#include <cstdint>

#include "common/update_option.h"

/* How a source's package arrives. */
#define FETCH_BY_NONE 0   /* read where it lies */
#define FETCH_BY_CLIENT 1 /* a tftp or ftp client, three runs at most */
#define FETCH_BY_CLOUD 2  /* the cloud download with resumption */

/* One package source (TRANS_TYPE_*). */
typedef struct {
    uint16_t usTransType;
    int bNeedsAddress;  /* a dotted-quad server address */
    int bIntoTmp;       /* a client fetches it into the package path in /tmp */
    int bStopsServices; /* the services' memory is freed before the fetch */
    int iFetcher;       /* FETCH_BY_* */
} UPDATE_SOURCE_S;

/* The row of a source, or NULL for one this tool does not know. */
const UPDATE_SOURCE_S *UPDATE_FindSource(uint16_t usTransType);

#endif
