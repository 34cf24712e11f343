/*
 * Binds libcurl at run time through dlopen and dlsym and hands its entry points out as a table of
 * function pointers. UPDATE_LoadCurl runs Load under pthread_once, Load fills g_stApi through
 * UPDATE_OpenCurl, and g_pstApi is set only after every symbol was found.
 */
#include "fetch/curl_lib.h"

#include <dlfcn.h>
#include <pthread.h>

#include "common/update_log.h"
#include "update_config.h"

namespace {

UPDATE_CURL_API_S g_stApi;
// Stays null after a failed load. Load is not run a second time, so a failure lasts for the rest
// of the process.
const UPDATE_CURL_API_S *g_pstApi = nullptr;
pthread_once_t g_LoadOnce = PTHREAD_ONCE_INIT;

template <typename T>
bool Resolve(void *pLib, const char *pszLib, const char *pszName, T *ppf)
{
    *ppf = reinterpret_cast<T>(dlsym(pLib, pszName));
    if (*ppf == nullptr) {
        UPDATE_LOG("%s has no %s\n", pszLib, pszName);
        return false;
    }
    return true;
}

void Load(void)
{
    if (UPDATE_OpenCurl(UPDATE_CURL_LIBRARY, &g_stApi) == 0) {
        g_pstApi = &g_stApi;
    }
}

}  // namespace

const UPDATE_CURL_API_S *UPDATE_LoadCurl(void)
{
    pthread_once(&g_LoadOnce, Load);
    // Needs no lock: pthread_once returns only when Load has finished, whichever thread ran it.
    return g_pstApi;
}

int UPDATE_OpenCurl(const char *pszLib, UPDATE_CURL_API_S *pstApi)
{
    void *pLib = dlopen(pszLib, RTLD_NOW | RTLD_LOCAL);
    if (pLib == nullptr) {
        const char *pszWhy = dlerror();
        UPDATE_LOG("cannot load %s: %s\n", pszLib, pszWhy != nullptr ? pszWhy : "unknown error");
        return -1;
    }
    // The chain stops at the first missing symbol, so after -1 the table may be partly filled with
    // pointers into the closed library and must not be used.
    if (Resolve(pLib, pszLib, "curl_easy_init", &pstApi->pfEasyInit) &&
        Resolve(pLib, pszLib, "curl_easy_setopt", &pstApi->pfEasySetopt) &&
        Resolve(pLib, pszLib, "curl_easy_perform", &pstApi->pfEasyPerform) &&
        Resolve(pLib, pszLib, "curl_easy_getinfo", &pstApi->pfEasyGetinfo) &&
        Resolve(pLib, pszLib, "curl_easy_cleanup", &pstApi->pfEasyCleanup) &&
        Resolve(pLib, pszLib, "curl_easy_strerror", &pstApi->pfEasyStrerror)) {
        /* Stays loaded for the rest of the process. */
        return 0;
    }
    dlclose(pLib);
    return -1;
}
