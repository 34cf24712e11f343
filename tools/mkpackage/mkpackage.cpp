/* Host tool that builds, signs and inspects update packages with the same
 * format, CRC and digest code as the device tool. */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <mbedtls/bignum.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>

#include "common/func_io.h"
#include "package/package.h"
#include "package/version.h"

namespace {

const unsigned int kMaxKeyBits = UPDATE_RSA_MAX_BYTES * 8;
const unsigned int kMinKeyBits = 512;
const unsigned int kMaxIndex = 1023;

void Usage()
{
    fprintf(stderr,
            "usage:\n"
            "  mkpackage keygen --bits N --private KEY.pem --public PUBKEY\n"
            "  mkpackage build -o OUT --inner TEXT --tag TEXT --pub TEXT --compat 'A$B$C' [--key KEY.pem]\n"
            "            [--uboot F] [--config F] [--kernel F] [--program F] [--web F] [--tool F]\n"
            "            [--custom F] [--image INDEX=F]...\n"
            "  mkpackage inspect [--pubkey PUBKEY] FILE\n");
}

/* A file written under a temporary name that only gets its real name when
 * everything succeeded; otherwise it disappears. */
class TempFile {
public:
    explicit TempFile(const std::string &strTarget) : m_strTarget(strTarget), m_fd(-1)
    {
        m_strTemp = strTarget + ".XXXXXX";
        m_fd = mkstemp(&m_strTemp[0]);
        if (m_fd >= 0) {
            fcntl(m_fd, F_SETFD, FD_CLOEXEC);
        }
    }
    ~TempFile()
    {
        if (m_fd >= 0) {
            close(m_fd);
            unlink(m_strTemp.c_str());
        }
    }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    int Fd() const { return m_fd; }
    const std::string &TempName() const { return m_strTemp; }
    int Commit(mode_t mode)
    {
        if (fchmod(m_fd, mode) != 0 || fsync(m_fd) != 0) {
            return -1;
        }
        if (close(m_fd) != 0) {
            m_fd = -1;
            unlink(m_strTemp.c_str());
            return -1;
        }
        m_fd = -1;
        if (rename(m_strTemp.c_str(), m_strTarget.c_str()) != 0) {
            unlink(m_strTemp.c_str());
            return -1;
        }
        return 0;
    }

private:
    std::string m_strTarget;
    std::string m_strTemp;
    int m_fd;
};


/* The whole content of a fresh file. */
int WriteText(int fd, const std::string &strText)
{
    return FUNC_PwriteFull(fd, strText.data(), strText.size(), 0);
}

/* Random generator for key generation and signing. */
class Rng {
public:
    Rng()
    {
        mbedtls_entropy_init(&m_stEntropy);
        mbedtls_ctr_drbg_init(&m_stDrbg);
        static const char szPers[] = "mkpackage";
        m_iStatus = mbedtls_ctr_drbg_seed(&m_stDrbg, mbedtls_entropy_func, &m_stEntropy,
                                          (const unsigned char *)szPers, sizeof(szPers) - 1);
    }
    ~Rng()
    {
        mbedtls_ctr_drbg_free(&m_stDrbg);
        mbedtls_entropy_free(&m_stEntropy);
    }
    Rng(const Rng &) = delete;
    Rng &operator=(const Rng &) = delete;
    int Status() const { return m_iStatus; }
    mbedtls_ctr_drbg_context *Ctx() { return &m_stDrbg; }

private:
    mbedtls_entropy_context m_stEntropy;
    mbedtls_ctr_drbg_context m_stDrbg;
    int m_iStatus;
};

class PkGuard {
public:
    PkGuard() { mbedtls_pk_init(&m_stPk); }
    ~PkGuard() { mbedtls_pk_free(&m_stPk); }
    PkGuard(const PkGuard &) = delete;
    PkGuard &operator=(const PkGuard &) = delete;
    mbedtls_pk_context *Get() { return &m_stPk; }

private:
    mbedtls_pk_context m_stPk;
};

std::string MbedError(int iRet)
{
    char szBuf[32];
    snprintf(szBuf, sizeof(szBuf), "-0x%04X", (unsigned int)(-iRet));
    return szBuf;
}

int ParseUnsigned(const char *pszText, unsigned long ulMax, unsigned long *pulOut)
{
    if (pszText == NULL || *pszText < '0' || *pszText > '9') {
        return -1;
    }
    errno = 0;
    char *pEnd = NULL;
    unsigned long ul = strtoul(pszText, &pEnd, 10);
    if (errno != 0 || *pEnd != '\0' || ul > ulMax) {
        return -1;
    }
    *pulOut = ul;
    return 0;
}

int DoKeygen(int argc, char **argv)
{
    unsigned long ulBits = 0;
    const char *pszPrivate = NULL;
    const char *pszPublic = NULL;
    for (int i = 0; i < argc; i++) {
        std::string strArg = argv[i];
        if (i + 1 >= argc) {
            fprintf(stderr, "mkpackage: %s needs a value\n", argv[i]);
            return 2;
        }
        if (strArg == "--bits") {
            if (ParseUnsigned(argv[++i], 1u << 20, &ulBits) != 0) {
                fprintf(stderr, "mkpackage: --bits wants a number\n");
                return 2;
            }
        } else if (strArg == "--private") {
            pszPrivate = argv[++i];
        } else if (strArg == "--public") {
            pszPublic = argv[++i];
        } else {
            fprintf(stderr, "mkpackage: unknown keygen option %s\n", argv[i]);
            return 2;
        }
    }
    if (pszPrivate == NULL || pszPublic == NULL || ulBits == 0) {
        fprintf(stderr, "mkpackage: keygen needs --bits, --private and --public\n");
        return 2;
    }
    if (ulBits < kMinKeyBits || ulBits > kMaxKeyBits || ulBits % 8 != 0) {
        fprintf(stderr, "mkpackage: key size must be a multiple of 8 from %u to %u bits (the signature block holds %d bytes)\n",
                kMinKeyBits, kMaxKeyBits, UPDATE_RSA_MAX_BYTES);
        return 2;
    }
    Rng stRng;
    if (stRng.Status() != 0) {
        fprintf(stderr, "mkpackage: random generator failed (%s)\n", MbedError(stRng.Status()).c_str());
        return 1;
    }
    PkGuard stPk;
    int iRet = mbedtls_pk_setup(stPk.Get(), mbedtls_pk_info_from_type(MBEDTLS_PK_RSA));
    if (iRet == 0) {
        iRet = mbedtls_rsa_gen_key(mbedtls_pk_rsa(*stPk.Get()), mbedtls_ctr_drbg_random, stRng.Ctx(),
                                   (unsigned int)ulBits, 65537);
    }
    if (iRet != 0) {
        fprintf(stderr, "mkpackage: key generation failed (%s)\n", MbedError(iRet).c_str());
        return 1;
    }
    std::vector<unsigned char> aucPem(16384, 0);
    iRet = mbedtls_pk_write_key_pem(stPk.Get(), aucPem.data(), aucPem.size());
    if (iRet != 0) {
        fprintf(stderr, "mkpackage: cannot encode the private key (%s)\n", MbedError(iRet).c_str());
        return 1;
    }
    mbedtls_mpi stN;
    mbedtls_mpi stE;
    mbedtls_mpi_init(&stN);
    mbedtls_mpi_init(&stE);
    char szN[1100] = {0};
    char szE[64] = {0};
    size_t uiLen = 0;
    iRet = mbedtls_rsa_export(mbedtls_pk_rsa(*stPk.Get()), &stN, NULL, NULL, NULL, &stE);
    if (iRet == 0) {
        iRet = mbedtls_mpi_write_string(&stN, 16, szN, sizeof(szN), &uiLen);
    }
    if (iRet == 0) {
        iRet = mbedtls_mpi_write_string(&stE, 16, szE, sizeof(szE), &uiLen);
    }
    mbedtls_mpi_free(&stN);
    mbedtls_mpi_free(&stE);
    if (iRet != 0) {
        fprintf(stderr, "mkpackage: cannot encode the public key (%s)\n", MbedError(iRet).c_str());
        return 1;
    }
    TempFile stPriv(pszPrivate);
    TempFile stPub(pszPublic);
    if (stPriv.Fd() < 0 || stPub.Fd() < 0) {
        fprintf(stderr, "mkpackage: cannot create %s: %s\n", stPriv.Fd() < 0 ? pszPrivate : pszPublic,
                strerror(errno));
        return 1;
    }
    std::string strPub = std::string(szN) + "\n" + szE + "\n";
    int iWrite = WriteText(stPriv.Fd(), (const char *)aucPem.data());
    memset(aucPem.data(), 0, aucPem.size());
    if (iWrite != 0 || WriteText(stPub.Fd(), strPub) != 0 || stPub.Commit(0644) != 0) {
        fprintf(stderr, "mkpackage: cannot write the key files: %s\n", strerror(errno));
        return 1;
    }
    /* Never leave a public key behind without its private half. */
    if (stPriv.Commit(0600) != 0) {
        fprintf(stderr, "mkpackage: cannot write %s: %s\n", pszPrivate, strerror(errno));
        unlink(pszPublic);
        return 1;
    }
    return 0;
}

struct ImageArg {
    unsigned long ulIndex;
    std::string strPath;
    uint64_t ulSize;
};

int AddImage(std::vector<ImageArg> &vecImages, unsigned long ulIndex, const char *pszPath)
{
    for (const ImageArg &stImg : vecImages) {
        if (stImg.ulIndex == ulIndex) {
            fprintf(stderr, "mkpackage: table index %lu given twice (%s and %s)\n", ulIndex, stImg.strPath.c_str(),
                    pszPath);
            return -1;
        }
    }
    vecImages.push_back(ImageArg{ulIndex, pszPath, 0});
    return 0;
}

int CopyInto(int fdOut, const std::string &strPath, uint64_t ulSize, off_t lOffset, std::vector<unsigned char> &buf)
{
    int fdIn = open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fdIn < 0) {
        fprintf(stderr, "mkpackage: cannot open %s: %s\n", strPath.c_str(), strerror(errno));
        return -1;
    }
    uint64_t ulDone = 0;
    int iRet = 0;
    while (ulDone < ulSize) {
        size_t uiWant = (ulSize - ulDone < buf.size()) ? (size_t)(ulSize - ulDone) : buf.size();
        ssize_t n = read(fdIn, buf.data(), uiWant);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            fprintf(stderr, "mkpackage: %s changed while it was read\n", strPath.c_str());
            iRet = -1;
            break;
        }
        if (FUNC_PwriteFull(fdOut, buf.data(), (size_t)n, lOffset + (off_t)ulDone) != 0) {
            fprintf(stderr, "mkpackage: write failed: %s\n", strerror(errno));
            iRet = -1;
            break;
        }
        ulDone += (uint64_t)n;
    }
    close(fdIn);
    return iRet;
}

const char *BaseName(const std::string &strPath)
{
    size_t uiPos = strPath.rfind('/');
    return strPath.c_str() + ((uiPos == std::string::npos) ? 0 : uiPos + 1);
}

int DoBuild(int argc, char **argv)
{
    const char *pszOut = NULL;
    const char *pszKey = NULL;
    const char *apszText[4] = {NULL, NULL, NULL, NULL}; /* inner, tag, pub, compat */
    std::vector<ImageArg> vecImages;
    static const struct {
        const char *pszOpt;
        unsigned long ulIndex;
    } astNamed[] = {{"--uboot", UPDATE_INDEX_UBOOT},   {"--config", UPDATE_INDEX_CONFIG},
                    {"--kernel", UPDATE_INDEX_KERNEL}, {"--program", UPDATE_INDEX_PROGRAM},
                    {"--web", UPDATE_INDEX_WEB},       {"--tool", UPDATE_INDEX_TOOL},
                    {"--custom", UPDATE_INDEX_CUSTOM}};
    for (int i = 0; i < argc; i++) {
        std::string strArg = argv[i];
        if (i + 1 >= argc) {
            fprintf(stderr, "mkpackage: %s needs a value\n", argv[i]);
            return 2;
        }
        const char *pszVal = argv[++i];
        bool bNamed = false;
        for (const auto &stNamed : astNamed) {
            if (strArg == stNamed.pszOpt) {
                if (AddImage(vecImages, stNamed.ulIndex, pszVal) != 0) {
                    return 2;
                }
                bNamed = true;
            }
        }
        if (bNamed) {
            continue;
        }
        if (strArg == "-o") {
            pszOut = pszVal;
        } else if (strArg == "--key") {
            pszKey = pszVal;
        } else if (strArg == "--inner") {
            apszText[0] = pszVal;
        } else if (strArg == "--tag") {
            apszText[1] = pszVal;
        } else if (strArg == "--pub") {
            apszText[2] = pszVal;
        } else if (strArg == "--compat") {
            apszText[3] = pszVal;
        } else if (strArg == "--image") {
            const char *pszEq = strchr(pszVal, '=');
            unsigned long ulIndex = 0;
            if (pszEq == NULL || pszEq[1] == '\0' ||
                ParseUnsigned(std::string(pszVal, (size_t)(pszEq - pszVal)).c_str(), kMaxIndex, &ulIndex) != 0) {
                fprintf(stderr, "mkpackage: --image wants INDEX=FILE with INDEX from 0 to %u, got '%s'\n", kMaxIndex,
                        pszVal);
                return 2;
            }
            if (AddImage(vecImages, ulIndex, pszEq + 1) != 0) {
                return 2;
            }
        } else {
            fprintf(stderr, "mkpackage: unknown build option %s\n", argv[i - 1]);
            return 2;
        }
    }
    if (pszOut == NULL || apszText[0] == NULL || apszText[1] == NULL || apszText[2] == NULL ||
        apszText[3] == NULL) {
        fprintf(stderr, "mkpackage: build needs -o, --inner, --tag, --pub and --compat\n");
        return 2;
    }
    static const char *const apszName[3] = {"--inner", "--tag", "--pub"};
    static const size_t auiLimit[3] = {UPDATE_HEAD_INNER_LEN, UPDATE_HEAD_TAG_LEN, UPDATE_HEAD_PUB_LEN};
    for (int i = 0; i < 3; i++) {
        if (strchr(apszText[i], '$') != NULL) {
            fprintf(stderr, "mkpackage: %s must not contain '$'\n", apszName[i]);
            return 2;
        }
        if (strlen(apszText[i]) > auiLimit[i]) {
            fprintf(stderr, "mkpackage: %s is longer than %zu characters\n", apszName[i], auiLimit[i]);
            return 2;
        }
    }
    /* The CRC is not known yet; the longest decimal u32 reserves its room. */
    std::string strHeadProbe = std::string(apszText[0]) + "$" + apszText[1] + "$" + apszText[2] + "$4294967295";
    if (strHeadProbe.size() > UPDATE_HEAD_TEXT_LEN - 1) {
        fprintf(stderr, "mkpackage: head text would be %zu characters, at most %d fit\n", strHeadProbe.size(),
                UPDATE_HEAD_TEXT_LEN - 1);
        return 2;
    }
    if (strlen(apszText[3]) > UPDATE_COMPAT_LIST_LEN - 1) {
        fprintf(stderr, "mkpackage: compatibility list is %zu characters, at most %d fit\n", strlen(apszText[3]),
                UPDATE_COMPAT_LIST_LEN - 1);
        return 2;
    }
    {
        std::string strCompat = apszText[3];
        size_t uiStart = 0;
        int iNames = 0;
        for (;;) {
            size_t uiEnd = strCompat.find('$', uiStart);
            size_t uiLen = ((uiEnd == std::string::npos) ? strCompat.size() : uiEnd) - uiStart;
            if (uiLen == 0) {
                fprintf(stderr, "mkpackage: compatibility list '%s' has an empty board name\n", apszText[3]);
                return 2;
            }
            if (uiLen > 19) {
                fprintf(stderr, "mkpackage: warning: devices compare only the first 19 characters of '%s'\n",
                        strCompat.substr(uiStart, uiLen).c_str());
            }
            if (++iNames == 65) {
                fprintf(stderr, "mkpackage: warning: devices consult only the first 64 board names\n");
            }
            if (uiEnd == std::string::npos) {
                break;
            }
            uiStart = uiEnd + 1;
        }
    }
    if (vecImages.empty()) {
        fprintf(stderr, "mkpackage: a package needs at least one image\n");
        return 2;
    }

    PkGuard stPk;
    Rng stRng;
    if (pszKey != NULL) {
        int iRet = mbedtls_pk_parse_keyfile(stPk.Get(), pszKey, NULL);
        if (iRet != 0) {
            fprintf(stderr, "mkpackage: cannot read private key %s (%s)\n", pszKey, MbedError(iRet).c_str());
            return 2;
        }
        if (mbedtls_pk_get_type(stPk.Get()) != MBEDTLS_PK_RSA) {
            fprintf(stderr, "mkpackage: %s is not an RSA key\n", pszKey);
            return 2;
        }
        size_t uiBits = mbedtls_pk_get_bitlen(stPk.Get());
        if (uiBits > kMaxKeyBits) {
            fprintf(stderr, "mkpackage: %s is a %zu-bit key, at most %u bits fit the signature block\n", pszKey,
                    uiBits, kMaxKeyBits);
            return 2;
        }
        if (stRng.Status() != 0) {
            fprintf(stderr, "mkpackage: random generator failed (%s)\n", MbedError(stRng.Status()).c_str());
            return 1;
        }
    }

    unsigned long ulHighest = 0;
    for (ImageArg &stImg : vecImages) {
        struct stat stInfo;
        if (stat(stImg.strPath.c_str(), &stInfo) != 0) {
            fprintf(stderr, "mkpackage: cannot read %s: %s\n", stImg.strPath.c_str(), strerror(errno));
            return 2;
        }
        if (!S_ISREG(stInfo.st_mode)) {
            fprintf(stderr, "mkpackage: %s is not a regular file\n", stImg.strPath.c_str());
            return 2;
        }
        stImg.ulSize = (uint64_t)stInfo.st_size;
        if (stImg.ulIndex > ulHighest) {
            ulHighest = stImg.ulIndex;
        }
    }
    uint32_t uiCount = (uint32_t)ulHighest + 1;
    uint64_t ulTableEnd = UPDATE_TABLE_OFFSET + (uint64_t)uiCount * sizeof(UPDATE_FILE_S);
    uint64_t ulPos = (ulTableEnd > UPDATE_DATA_OFFSET) ? ulTableEnd : UPDATE_DATA_OFFSET;
    std::vector<UPDATE_FILE_S> vecTable(uiCount);
    memset(vecTable.data(), 0, vecTable.size() * sizeof(UPDATE_FILE_S));
    for (unsigned long ulIndex = 0; ulIndex <= ulHighest; ulIndex++) {
        for (const ImageArg &stImg : vecImages) {
            if (stImg.ulIndex != ulIndex) {
                continue;
            }
            if (stImg.ulSize > 0xFFFFFFFFull || ulPos > 0xFFFFFFFFull) {
                fprintf(stderr, "mkpackage: %s does not fit a package (offsets are 32 bits)\n", stImg.strPath.c_str());
                return 2;
            }
            UPDATE_FILE_S &stEntry = vecTable[ulIndex];
            snprintf(stEntry.FileName, sizeof(stEntry.FileName), "%s", BaseName(stImg.strPath));
            stEntry.FileLength = (uint32_t)stImg.ulSize;
            stEntry.FileOffset = (stImg.ulSize > 0) ? (uint32_t)ulPos : 0;
            ulPos += stImg.ulSize;
        }
    }

    TempFile stOut(pszOut);
    if (stOut.Fd() < 0) {
        fprintf(stderr, "mkpackage: cannot create %s: %s\n", pszOut, strerror(errno));
        return 1;
    }
    int fd = stOut.Fd();
    std::vector<unsigned char> buf(UPDATE_BLOCK_SIZE);
    UPDATE_IMAGE_HEAD_S stHead;
    memset(&stHead, 0, sizeof(stHead));
    snprintf(stHead.szCompatList, sizeof(stHead.szCompatList), "%s", apszText[3]);
    stHead.uiSubImageCount = uiCount;
    if (FUNC_PwriteFull(fd, &stHead, sizeof(stHead), 0) != 0 ||
        FUNC_PwriteFull(fd, vecTable.data(), vecTable.size() * sizeof(UPDATE_FILE_S), UPDATE_TABLE_OFFSET) != 0) {
        fprintf(stderr, "mkpackage: write failed: %s\n", strerror(errno));
        return 1;
    }
    for (const ImageArg &stImg : vecImages) {
        const UPDATE_FILE_S &stEntry = vecTable[stImg.ulIndex];
        if (stEntry.FileLength > 0 && CopyInto(fd, stImg.strPath, stImg.ulSize, stEntry.FileOffset, buf) != 0) {
            return 1;
        }
    }
    /* Short tables still leave the data region starting at its fixed offset. */
    if (ftruncate(fd, (off_t)ulPos) != 0) {
        fprintf(stderr, "mkpackage: write failed: %s\n", strerror(errno));
        return 1;
    }
    uint32_t uiCrc = 0;
    if (UPDATE_CountCrc(fd, &uiCrc) != 0) {
        fprintf(stderr, "\nmkpackage: cannot compute the CRC\n");
        return 1;
    }
    snprintf(stHead.szHead, sizeof(stHead.szHead), "%s$%s$%s$%u", apszText[0], apszText[1], apszText[2], uiCrc);
    if (FUNC_PwriteFull(fd, stHead.szHead, sizeof(stHead.szHead), 0) != 0) {
        fprintf(stderr, "mkpackage: write failed: %s\n", strerror(errno));
        return 1;
    }
    if (pszKey != NULL) {
        unsigned char aucDigest[UPDATE_DIGEST_LEN] = {0};
        if (UPDATE_CountSha256(fd, aucDigest) != 0) {
            fprintf(stderr, "\nmkpackage: cannot compute the digest\n");
            return 1;
        }
        unsigned char aucSig[UPDATE_DIGSIG_LEN] = {0};
        int iRet = mbedtls_rsa_pkcs1_sign(mbedtls_pk_rsa(*stPk.Get()), mbedtls_ctr_drbg_random, stRng.Ctx(),
                                          MBEDTLS_RSA_PRIVATE, MBEDTLS_MD_NONE, UPDATE_DIGEST_LEN, aucDigest, aucSig);
        if (iRet != 0) {
            fprintf(stderr, "mkpackage: signing failed (%s)\n", MbedError(iRet).c_str());
            return 1;
        }
        if (FUNC_PwriteFull(fd, aucSig, sizeof(aucSig), UPDATE_DIGSIG_OFFSET) != 0) {
            fprintf(stderr, "mkpackage: write failed: %s\n", strerror(errno));
            return 1;
        }
    }
    if (stOut.Commit(0644) != 0) {
        fprintf(stderr, "mkpackage: cannot store %s: %s\n", pszOut, strerror(errno));
        return 1;
    }
    return 0;
}

void PrintHex(const char *pszLabel, const unsigned char *puc, size_t uiLen)
{
    printf("%s", pszLabel);
    for (size_t i = 0; i < uiLen; i++) {
        printf("%02x", puc[i]);
    }
    printf("\n");
}

int DoInspect(int argc, char **argv)
{
    const char *pszPubKey = NULL;
    const char *pszFile = NULL;
    for (int i = 0; i < argc; i++) {
        if (strcmp(argv[i], "--pubkey") == 0 && i + 1 < argc) {
            pszPubKey = argv[++i];
        } else if (argv[i][0] == '-' || pszFile != NULL) {
            fprintf(stderr, "mkpackage: unexpected inspect argument %s\n", argv[i]);
            return 2;
        } else {
            pszFile = argv[i];
        }
    }
    if (pszFile == NULL) {
        fprintf(stderr, "mkpackage: inspect needs a package file\n");
        return 2;
    }
    if (pszPubKey != NULL && access(pszPubKey, R_OK) != 0) {
        fprintf(stderr, "mkpackage: cannot read public key %s: %s\n", pszPubKey, strerror(errno));
        return 2;
    }
    char szHead[UPDATE_HEAD_TEXT_LEN] = {0};
    char szCompat[UPDATE_COMPAT_LIST_LEN] = {0};
    unsigned char aucCarried[UPDATE_DIGEST_LEN] = {0};
    int iHead = UPDATE_ReadImageHead(pszFile, pszPubKey, szHead, szCompat, aucCarried);
    if (iHead == -3 || iHead == -5) {
        fprintf(stderr, "mkpackage: cannot read %s\n", pszFile);
        return 1;
    }
    int bOk = 1;
    UPDATE_HEAD_FIELDS_S stFields;
    UPDATE_ParseHead(szHead, &stFields);
    printf("inner version: %s\ntag: %s\npublic version: %s\ncrc field: %s\n", stFields.szInner, stFields.szTag,
           stFields.szPub, stFields.szCrc);
    printf("compatible boards:");
    std::string strCompat = szCompat;
    size_t uiStart = 0;
    int iNames = 0;
    while (uiStart < strCompat.size()) {
        size_t uiEnd = strCompat.find('$', uiStart);
        if (uiEnd == std::string::npos) {
            uiEnd = strCompat.size();
        }
        printf(" %s", strCompat.substr(uiStart, uiEnd - uiStart).c_str());
        iNames++;
        uiStart = uiEnd + 1;
    }
    printf("%s\n", iNames == 0 ? " (none)" : "");

    uint32_t uiCount = 0;
    UPDATE_FILE_S *pstTable = UPDATE_GetFileStruct(pszFile, &uiCount);
    if (pstTable == NULL) {
        printf("table: unreadable\n");
        bOk = 0;
    } else {
        printf("table:\n%5s  %-32s %10s %10s %10s\n", "index", "name", "length", "offset", "flash");
        for (uint32_t i = 0; i < uiCount; i++) {
            const UPDATE_FILE_S *pstEntry = UPDATE_FileEntry(pstTable, uiCount, i);
            char szName[UPDATE_FILE_NAME_LEN + 1] = {0};
            memcpy(szName, pstEntry->FileName, UPDATE_FILE_NAME_LEN);
            printf("%5u  %-32s %10u %10u %10u\n", i, szName, pstEntry->FileLength, pstEntry->FileOffset,
                   pstEntry->FlashOffset);
        }
        free(pstTable);
    }

    int fd = open(pszFile, O_RDONLY | O_CLOEXEC);
    uint32_t uiCrc = 0;
    unsigned char aucDigest[UPDATE_DIGEST_LEN] = {0};
    if (fd < 0 || UPDATE_CountCrc(fd, &uiCrc) != 0 || UPDATE_CountSha256(fd, aucDigest) != 0) {
        printf("\ncrc: cannot be computed\n");
        bOk = 0;
    } else {
        int bCrc = (stFields.szCrc[0] != '\0' && uiCrc == stFields.uiCrc);
        printf("crc: %u (%s)\n", uiCrc, bCrc ? "matches" : "MISMATCH");
        bOk &= bCrc;
        PrintHex("digest: ", aucDigest, sizeof(aucDigest));
    }
    if (fd >= 0) {
        close(fd);
    }
    if (pszPubKey != NULL) {
        int bSig = (iHead == 0 && memcmp(aucCarried, aucDigest, sizeof(aucDigest)) == 0);
        if (iHead == 0) {
            PrintHex("signed digest: ", aucCarried, sizeof(aucCarried));
        }
        printf("signature: %s\n", bSig ? "matches" : "MISMATCH");
        bOk &= bSig;
    }
    return bOk ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        Usage();
        return 2;
    }
    std::string strCmd = argv[1];
    if (strCmd == "keygen") {
        return DoKeygen(argc - 2, argv + 2);
    }
    if (strCmd == "build") {
        return DoBuild(argc - 2, argv + 2);
    }
    if (strCmd == "inspect") {
        return DoInspect(argc - 2, argv + 2);
    }
    Usage();
    return 2;
}
