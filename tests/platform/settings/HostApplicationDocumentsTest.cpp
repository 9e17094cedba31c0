// The Documents folder of the host application's information.
#include <gtest/gtest.h>

#include "morvane/platform/settings/HostApplication.h"
#include "platform/TempDirectory.h"

namespace morvane::platform {
namespace {

TEST(HostApplicationDocumentsTest, DefaultsToTheDataDirectorysDocumentsFolder) {
    testing::TempDirectory dir;
    HostApplication::setDataDirectory(dir.path());
    EXPECT_EQ(HostApplication::documentsDirectory(), dir.path() + "/Documents");

    HostApplication::setDocumentsDirectory(dir.file("docs"));
    EXPECT_EQ(HostApplication::documentsDirectory(), dir.file("docs"));
    // The folder that was set outlives a change of data directory; the default does not replace
    // it.
    HostApplication::setDataDirectory(dir.file("other"));
    EXPECT_EQ(HostApplication::documentsDirectory(), dir.file("docs")) << "kept when set";

    // An empty path withdraws the folder, and the default then follows the data directory now in
    // force, "other".
    HostApplication::setDocumentsDirectory("");
    EXPECT_EQ(HostApplication::documentsDirectory(), dir.file("other") + "/Documents");
    // The setting is static, so it would otherwise carry over into later tests.
    HostApplication::setDataDirectory("");
}

}  // namespace
}  // namespace morvane::platform
