#include "fetch/source.h"

namespace {

/* The reserved values no command line produces: read in place like local,
 * fetched like tftp; neither stops the services. */
const UPDATE_SOURCE_S g_astSource[] = {
    {TRANS_TYPE_TFTP, 1, 1, 1, FETCH_BY_CLIENT},
    {TRANS_TYPE_FTP, 1, 1, 1, FETCH_BY_CLIENT},
    {TRANS_TYPE_RESERVED_LOCAL, 1, 0, 0, FETCH_BY_NONE},
    {TRANS_TYPE_LOCAL, 0, 0, 0, FETCH_BY_NONE},
    {TRANS_TYPE_RESERVED_TFTP, 1, 1, 0, FETCH_BY_CLIENT},
    {TRANS_TYPE_CLOUD, 0, 0, 0, FETCH_BY_CLOUD},
};

}  // namespace

const UPDATE_SOURCE_S *UPDATE_FindSource(uint16_t usTransType)
{
    for (const UPDATE_SOURCE_S &stSource : g_astSource) {
        if (stSource.usTransType == usTransType) {
            return &stSource;
        }
    }
    return nullptr;
}
