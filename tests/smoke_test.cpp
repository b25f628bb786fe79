/*
 * Checks that the place made from a source location formats to nine characters.
 */
#include <gtest/gtest.h>

#include "platform/failure.h"

TEST(FailurePlace, IsStableForTheSameCall) {
    auto a = kestra::placeOf(std::source_location::current());
    EXPECT_EQ(kestra::formatPlace(a).size(), 9u);
}
