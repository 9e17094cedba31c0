/*
 * Checks that the three numeric version macros joined by dots match the version string, and that
 * the library's function returns it too, so mismatched headers and library fail.
 */
#include "morvane/KitVersion.h"

#include <gtest/gtest.h>

#include <string>

namespace morvane {
namespace {

TEST(KitVersion, TheLibraryAndTheMacrosGiveTheSameVersion) {
    const std::string fromParts = std::to_string(MORVANE_VERSION_MAJOR) + "." +
                                  std::to_string(MORVANE_VERSION_MINOR) + "." +
                                  std::to_string(MORVANE_VERSION_PATCH);
    EXPECT_EQ(fromParts, MORVANE_VERSION_STRING);
    EXPECT_EQ(std::string(kitVersion()), MORVANE_VERSION_STRING);
}

}  // namespace
}  // namespace morvane
