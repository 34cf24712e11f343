/*
 * Runs tables of version texts through the functions that choose the environment block size and
 * decide whether the environment must be updated. Both rest on comparing two characters at a fixed
 * position, byte by byte and not as numbers, which is why the tables are full of short, odd and
 * null texts. The policy test also captures stdout, since the message tells which side, image or
 * local, caused the decision.
 */
#include <gtest/gtest.h>

#include <string>

#include "env/env_policy.h"
#include "env/env_store.h"

namespace {

TEST(EnvBlockSize, SplitsAtPublicVersion2215)
{
    struct Case {
        const char *pszVersion;
        uint32_t ulSize;
    };
    // The major pair is at offset 3 and the minor pair at offset 6. "B1022P14" has "22" equal and
    // "14" below "15", so it takes the large block; "B1023" is decided by "23" alone and its
    // missing minor does not matter.
    const Case astCases[] = {
        {"B1022P15", ENV_BLOCK_SMALL},
        {"B1022P14", ENV_BLOCK_LARGE},
        {"B1022P16", ENV_BLOCK_SMALL},
        {"B1023P00", ENV_BLOCK_SMALL},
        {"B1023", ENV_BLOCK_SMALL},     /* 23 with no minor at all */
        {"B1021P99", ENV_BLOCK_LARGE},
        {"B1021", ENV_BLOCK_LARGE},
        {"B102AP00", ENV_BLOCK_SMALL},  /* "2A" is above "22" by character code */
        {"B10229", ENV_BLOCK_LARGE},    /* 22 and an empty minor, smaller than "15" */
        {"B1022P1", ENV_BLOCK_LARGE},   /* "1" ends before "15" does */
        {"B1022PA0", ENV_BLOCK_SMALL},  /* "A0" above "15" */
        {"B102", ENV_BLOCK_LARGE},      /* major cut short */
        {"", ENV_BLOCK_LARGE},
        {nullptr, ENV_BLOCK_LARGE},
        {"B1022P15C00101", ENV_BLOCK_SMALL},
    };
    for (const Case &c : astCases) {
        // A null version is replaced by a text here because streaming a null character pointer is
        // not allowed.
        EXPECT_EQ(UPDATE_EnvBlockSize(c.pszVersion), c.ulSize) << (c.pszVersion ? c.pszVersion : "(null)");
    }
}

TEST(EnvBlockSize, PairComparisonIsBytewise)
{
    EXPECT_LT(UPDATE_CompareVersionPair("ab", 5, "00"), 0); /* past the end */
    EXPECT_EQ(UPDATE_CompareVersionPair("xx58yy", 2, "58"), 0);
    // As a signed char 0xff would be -1 and sort below '5'; as an unsigned byte it is 255 and
    // sorts above.
    EXPECT_GT(UPDATE_CompareVersionPair("xx\xff", 2, "58"), 0); /* unsigned bytes */
    EXPECT_LT(UPDATE_CompareVersionPair("xx5", 2, "58"), 0);
}

TEST(EnvPolicy, DecisionAndMessage)
{
    // These are exactly 15 characters, the part that is compared: a suffix such as "SP07" still
    // matches, while a different or missing 15th character does not.
    const char *const pszLine = "QMDXV300R003B03";
    struct Case {
        const char *pszName;
        const char *pszInner;
        const char *pszPub;
        const char *pszRev;
        const char *pszBoard;
        int iNeed;
        const char *pszMessage;
    };
    // The loader revision is judged by the pair at offset 2 against "58", and only once the image
    // itself is new. "V157" gives "57", so an update is needed. "Unknown" gives "kn", which sorts
    // above "58", so it is not. "V1" and a null revision have no pair there and count as older.
    // The exempt board names must match in full.
    const Case astCases[] = {
        {"old image", pszLine, "B1022P14", "V158", "NVR-A", 1, "Image need to update env\n"},
        {"old image, any revision", pszLine, "B1021P99", "V199", "NVR-A", 1, "Image need to update env\n"},
        {"new image, old loader", pszLine, "B1022P15", "V157", "NVR-A", 1, "Local need to update env\n"},
        {"new image, loader 58", pszLine, "B1022P15", "V158", "NVR-A", 0, ""},
        {"newer image, loader 60", pszLine, "B1023P00", "V160", "NVR-A", 0, ""},
        {"newer image, loader 09", pszLine, "B1023P00", "V109", "NVR-A", 1, "Local need to update env\n"},
        {"other line", "PMDXV300R001B11", "B1022P14", "V158", "NVR-A", 1, "Image need to update env\n"},
        {"longer inner version", "QMDXV300R003B03SP07", "B1022P14", "V158", "NVR-A", 1,
         "Image need to update env\n"},
        {"15th character differs", "QMDXV300R003B04", "B1022P14", "V100", "NVR-A", 0, ""},
        {"short inner version", "QMDXV300R003B0", "B1022P14", "V100", "NVR-A", 0, ""},
        {"empty inner version", "", "B1022P14", "V100", "NVR-A", 0, ""},
        {"exempt board 32", pszLine, "B1022P14", "V100", "KPX-T410-H08@32-B", 0, ""},
        {"exempt board 64", pszLine, "B1022P15", "V100", "KPX-T410-H08@64-B", 0, ""},
        {"exempt name, more after it", pszLine, "B1022P14", "V100", "KPX-T410-H08@32-BX", 1,
         "Image need to update env\n"},
        {"unreadable revision, new image", pszLine, "B1022P15", "Unknown", "Unknown", 0, ""},
        {"unreadable revision, old image", pszLine, "B1022P14", "Unknown", "Unknown", 1,
         "Image need to update env\n"},
        {"revision cut short", pszLine, "B1022P15", "V1", "NVR-A", 1, "Local need to update env\n"},
        {"no texts", nullptr, nullptr, nullptr, nullptr, 0, ""},
        {"no revision", pszLine, "B1022P15", nullptr, "NVR-A", 1, "Local need to update env\n"},
    };
    for (const Case &c : astCases) {
        testing::internal::CaptureStdout();
        int iNeed = IsEnvNeedUpdateOf(c.pszInner, c.pszPub, c.pszRev, c.pszBoard);
        std::string strOut = testing::internal::GetCapturedStdout();
        EXPECT_EQ(iNeed, c.iNeed) << c.pszName;
        EXPECT_EQ(strOut, c.pszMessage) << c.pszName;
    }
}

}  // namespace
