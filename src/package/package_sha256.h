#ifndef PACKAGE_SHA256_H
#define PACKAGE_SHA256_H

#include <cstddef>

#include <mbedtls/sha256.h>

/* SHA-256 of the package digests. libcrypto picks the processor's SHA
 * instructions at run time (SHA-NI, ARMv8 SHA-2); mbed TLS's plain C is the
 * portable twin, used whenever libcrypto cannot be loaded. libcrypto is
 * loaded at the first digest, not with the tool: under emulation mapping it
 * costs every start of the tool (applets, hand-over) some 60 ms. */
#define UPDATE_SHA256_AUTO 0      /* libcrypto when it loads, else portable */
#define UPDATE_SHA256_PORTABLE 1  /* mbed TLS */
#define UPDATE_SHA256_LIBCRYPTO 2

#define UPDATE_SHA256_LEN 32

/* libcrypto's SHA256_CTX. */
struct SHA256state_st;

typedef struct {
    int (*pfInit)(SHA256state_st *pstCtx);
    int (*pfUpdate)(SHA256state_st *pstCtx, const void *pData, size_t uiLen);
    int (*pfFinal)(unsigned char *pucMd, SHA256state_st *pstCtx);
} UPDATE_SHA256_LIB_S;

/* One running hash; which engine it uses is fixed when it starts. */
typedef struct {
    int iEngine;
    union {
        mbedtls_sha256_context stPortable;
        /* libcrypto's SHA256_CTX (112 bytes in OpenSSL 1.1 and 3). */
        alignas(8) unsigned char aucLib[128];
    } u;
} UPDATE_SHA256_S;

/* The engine that UPDATE_SHA256_AUTO resolves to in this process
 * (UPDATE_SHA256_PORTABLE or UPDATE_SHA256_LIBCRYPTO); loads libcrypto once. */
int UPDATE_Sha256Engine(void);
/* Makes every following digest use iEngine (AUTO restores the default; a
 * LIBCRYPTO request falls back when it cannot load). Returns the previous
 * choice. For the tests and benchmarks that compare the twins. */
int UPDATE_Sha256Select(int iEngine);
/* The choice UPDATE_Sha256Select made. */
int UPDATE_Sha256Selected(void);
/* Loads libcrypto's SHA-256 from a given library: 0, or -1. */
int UPDATE_OpenSha256Lib(const char *pszLib, UPDATE_SHA256_LIB_S *pstLib);

void UPDATE_Sha256Start(UPDATE_SHA256_S *pstCtx);
void UPDATE_Sha256Update(UPDATE_SHA256_S *pstCtx, const unsigned char *pucData, size_t uiLen);
void UPDATE_Sha256Finish(UPDATE_SHA256_S *pstCtx, unsigned char *pucMd);
/* One-shot. */
void UPDATE_Sha256(const unsigned char *pucData, size_t uiLen, unsigned char *pucMd);

/* Up to UPDATE_SHA256_LANES_MAX buffers hashed side by side, each its own
 * whole SHA-256: where one stream of the processor's SHA instructions leaves
 * them idle waiting on each round, interleaved streams keep them busy. The
 * lanes this process has: UPDATE_SHA256_LANES_MAX with SHA-NI unless the
 * portable twin is selected, else 1, and then each buffer is hashed in turn
 * by the selected engine. */
#define UPDATE_SHA256_LANES_MAX 4
unsigned int UPDATE_Sha256Lanes(void);
void UPDATE_Sha256Parallel(const unsigned char *const *ppucData, const size_t *puiLen, unsigned int uiCount,
                           unsigned char (*paucMd)[UPDATE_SHA256_LEN]);

#endif
