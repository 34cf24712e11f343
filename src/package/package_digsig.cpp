#include <cstdio>

#include <mbedtls/bignum.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha256.h>

#include "common/update_paths.h"
#include "package/digest_convention.h"
#include "package/package.h"

void UPDATE_FoldSha256(const unsigned char *block, size_t len, unsigned char *digest)
{
    unsigned char aucSha[UPDATE_DIGEST_LEN];
    mbedtls_sha256_ret(block, len, aucSha, 0);
    for (int i = 0; i < UPDATE_DIGEST_LEN; i++) {
        digest[i] ^= (unsigned char)(aucSha[i] + UPDATE_DIGEST_ADDEND);
    }
}

int UPDATE_RsaDecryptKey(const char *pszPubKey, const unsigned char *aucDigSig, unsigned char *DigSigResult)
{
    static const char szPers[] = "update_rsa_decrypt";
    mbedtls_entropy_context stEntropy;
    mbedtls_ctr_drbg_context stDrbg;
    mbedtls_rsa_context stRsa;
    mbedtls_mpi stN;
    mbedtls_mpi stE;
    mbedtls_entropy_init(&stEntropy);
    mbedtls_ctr_drbg_init(&stDrbg);
    mbedtls_rsa_init(&stRsa, MBEDTLS_RSA_PKCS_V15, 0);
    mbedtls_mpi_init(&stN);
    mbedtls_mpi_init(&stE);
    FILE *pFile = NULL;
    int iResult = -1;
    int iRet = mbedtls_ctr_drbg_seed(&stDrbg, mbedtls_entropy_func, &stEntropy, (const unsigned char *)szPers,
                                     sizeof(szPers) - 1);
    if (iRet != 0) {
        printf("ctr_drbg_init failed, %d\n", iRet);
    } else if ((pFile = fopen(pszPubKey, "re")) == NULL) {
        printf("open %s failed!\n", "rsa_decrypt");
    } else if ((iRet = mbedtls_mpi_read_file(&stN, 16, pFile)) != 0 ||
               (iRet = mbedtls_mpi_read_file(&stE, 16, pFile)) != 0) {
        printf("mpi_read_file failed, %d\n!", iRet);
    } else {
        size_t uiLen = (mbedtls_mpi_bitlen(&stN) + 7) / 8;
        size_t uiOut = 0;
        if (uiLen > UPDATE_RSA_MAX_BYTES) {
            /* The block holds at most 512 bytes of signature. */
            iRet = MBEDTLS_ERR_RSA_BAD_INPUT_DATA;
        } else if ((iRet = mbedtls_rsa_import(&stRsa, &stN, NULL, NULL, NULL, &stE)) == 0 &&
                   (iRet = mbedtls_rsa_complete(&stRsa)) == 0) {
            iRet = mbedtls_rsa_pkcs1_decrypt(&stRsa, mbedtls_ctr_drbg_random, &stDrbg, MBEDTLS_RSA_PUBLIC, &uiOut,
                                             aucDigSig, DigSigResult, UPDATE_DIGEST_LEN);
        }
        if (iRet != 0) {
            printf("rsa_pkcs1_decrypt failed, %d\n", iRet);
        } else {
            iResult = 0;
        }
    }
    fflush(stdout);
    if (pFile != NULL) {
        fclose(pFile);
    }
    mbedtls_mpi_free(&stE);
    mbedtls_mpi_free(&stN);
    mbedtls_rsa_free(&stRsa);
    mbedtls_ctr_drbg_free(&stDrbg);
    mbedtls_entropy_free(&stEntropy);
    return iResult;
}

int rsa_decrypt(const unsigned char *aucDigSig, unsigned char *DigSigResult)
{
    return UPDATE_RsaDecryptKey(UPDATE_PATH_PUB_KEY, aucDigSig, DigSigResult);
}
