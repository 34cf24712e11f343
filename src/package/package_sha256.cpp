/*
 * Computes SHA-256 through a crypto library loaded at run time, or through the built-in mbedtls
 * code when that library or one of its three functions is not there. The first use loads the
 * library once for all threads. A hash runs through start, any number of updates and one finish,
 * and the context remembers its engine, so a later change of the selection does not disturb a hash
 * under way.
 */
#include "package/package_sha256.h"

#include <atomic>
#include <dlfcn.h>
#include <pthread.h>

/* Only the context's layout and the entry points' types: the library itself
 * is loaded at run time. */
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "update_config.h"

namespace {

// LibCtx lays the library's context over aucLib, so a larger one would be written past the buffer.
static_assert(sizeof(SHA256_CTX) <= sizeof(static_cast<UPDATE_SHA256_S *>(nullptr)->u.aucLib), "SHA256_CTX does not fit");
static_assert(alignof(SHA256_CTX) <= 8, "SHA256_CTX alignment");

UPDATE_SHA256_LIB_S g_stLib;
bool g_bLibLoaded = false;
pthread_once_t g_LoadOnce = PTHREAD_ONCE_INIT;
std::atomic<int> g_iSelected{UPDATE_SHA256_AUTO};

void Load(void)
{
    // Runs once, so a failed load is not tried again and the portable code serves for the rest of
    // the process.
    g_bLibLoaded = (UPDATE_OpenSha256Lib(UPDATE_CRYPTO_LIBRARY, &g_stLib) == 0);
}

template <typename T>
bool Resolve(void *pLib, const char *pszName, T *ppf)
{
    *ppf = reinterpret_cast<T>(dlsym(pLib, pszName));
    return *ppf != nullptr;
}

SHA256_CTX *LibCtx(UPDATE_SHA256_S *pstCtx)
{
    return reinterpret_cast<SHA256_CTX *>(pstCtx->u.aucLib);
}

}  // namespace

int UPDATE_OpenSha256Lib(const char *pszLib, UPDATE_SHA256_LIB_S *pstLib)
{
    void *pLib = dlopen(pszLib, RTLD_NOW | RTLD_LOCAL);
    if (pLib == nullptr) {
        return -1;
    }
    if (Resolve(pLib, "SHA256_Init", &pstLib->pfInit) && Resolve(pLib, "SHA256_Update", &pstLib->pfUpdate) &&
        Resolve(pLib, "SHA256_Final", &pstLib->pfFinal)) {
        /* Stays loaded for the rest of the process. */
        return 0;
    }
    // Some pointers in pstLib may already be set here, so callers must go by the return value, not
    // by the pointers.
    dlclose(pLib);
    return -1;
}

int UPDATE_Sha256Engine(void)
{
    pthread_once(&g_LoadOnce, Load);
    return g_bLibLoaded ? UPDATE_SHA256_LIBCRYPTO : UPDATE_SHA256_PORTABLE;
}

int UPDATE_Sha256Select(int iEngine)
{
    // Hands back the previous choice, so a caller can restore it afterwards.
    return g_iSelected.exchange(iEngine);
}

int UPDATE_Sha256Selected(void)
{
    return g_iSelected.load(std::memory_order_relaxed);
}

void UPDATE_Sha256Start(UPDATE_SHA256_S *pstCtx)
{
    int iEngine = UPDATE_Sha256Engine();
    // Only the portable choice overrides; with any other value the loaded library is used if there
    // is one, so selecting it cannot lead to unset function pointers.
    if (g_iSelected.load(std::memory_order_relaxed) == UPDATE_SHA256_PORTABLE) {
        iEngine = UPDATE_SHA256_PORTABLE;
    }
    pstCtx->iEngine = iEngine;
    if (iEngine == UPDATE_SHA256_LIBCRYPTO) {
        g_stLib.pfInit(LibCtx(pstCtx));
    } else {
        mbedtls_sha256_init(&pstCtx->u.stPortable);
        mbedtls_sha256_starts_ret(&pstCtx->u.stPortable, 0);
    }
}

void UPDATE_Sha256Update(UPDATE_SHA256_S *pstCtx, const unsigned char *pucData, size_t uiLen)
{
    if (pstCtx->iEngine == UPDATE_SHA256_LIBCRYPTO) {
        g_stLib.pfUpdate(LibCtx(pstCtx), pucData, uiLen);
    } else {
        mbedtls_sha256_update_ret(&pstCtx->u.stPortable, pucData, uiLen);
    }
}

void UPDATE_Sha256Finish(UPDATE_SHA256_S *pstCtx, unsigned char *pucMd)
{
    if (pstCtx->iEngine == UPDATE_SHA256_LIBCRYPTO) {
        g_stLib.pfFinal(pucMd, LibCtx(pstCtx));
    } else {
        mbedtls_sha256_finish_ret(&pstCtx->u.stPortable, pucMd);
        // Ends the context; it needs a new start before it can hash again.
        mbedtls_sha256_free(&pstCtx->u.stPortable);
    }
}

void UPDATE_Sha256(const unsigned char *pucData, size_t uiLen, unsigned char *pucMd)
{
    UPDATE_SHA256_S stCtx;
    UPDATE_Sha256Start(&stCtx);
    UPDATE_Sha256Update(&stCtx, pucData, uiLen);
    UPDATE_Sha256Finish(&stCtx, pucMd);
}
