#include "common/update_log.h"

#include <gtest/gtest.h>

TEST(Log, ClosedLogWritesNothing)
{
    UPDATE_LogClose();
    EXPECT_EQ(UPDATE_LogIsOpen(), 0);
}
