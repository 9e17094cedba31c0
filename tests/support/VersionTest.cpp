/*
 * Checks the version texts that Version builds from the host's information dictionary.
 * HostApplication holds that dictionary for the whole process and the getters read it anew, so
 * each case sets it first and then asks.
 */
#include "morvane/support/Version.h"

#include <gtest/gtest.h>

#include "morvane/platform/settings/HostApplication.h"

namespace morvane {
namespace {

using nlohmann::json;
using platform::HostApplication;

const std::string kFallback = "ERROR GETTING VERSION";

class VersionTest : public ::testing::Test {
  protected:
    // Removes the dictionary, so no later test sees the last case's values.
    void TearDown() override { HostApplication::setInfoDictionary(std::nullopt); }
};

TEST_F(VersionTest, FromTheInformationDictionary) {
    struct Case {
        const char* name;
        json info;
        std::string versionNumber;
        std::string buildNumber;
    };
    // The fallback replaces a key that is missing or whose value is no text, such as 123, true,
    // null or an object. An empty text counts as a value and is kept, and so are outer blanks and
    // a line end. The two keys are judged separately, so one can fall back while the other is
    // used.
    const Case cases[] = {
        {"both",
         {{"CFBundleShortVersionString", "1.2.3"}, {"CFBundleVersion", "45"}},
         "1.2.3",
         "45"},
        {"no version number", {{"CFBundleVersion", "45"}}, kFallback, "45"},
        {"no build number", {{"CFBundleShortVersionString", "1.2.3"}}, "1.2.3", kFallback},
        {"empty version number",
         {{"CFBundleShortVersionString", ""}, {"CFBundleVersion", "45"}},
         "",
         "45"},
        {"not texts",
         {{"CFBundleShortVersionString", 123}, {"CFBundleVersion", true}},
         kFallback,
         kFallback},
        {"null and object",
         {{"CFBundleShortVersionString", nullptr}, {"CFBundleVersion", {{"a", "1"}}}},
         kFallback,
         kFallback},
        {"kept as they are",
         {{"CFBundleShortVersionString", " 2.0 beta "}, {"CFBundleVersion", "7\n"}},
         " 2.0 beta ",
         "7\n"},
        {"empty dictionary", json::object(), kFallback, kFallback},
    };
    for (const auto& c : cases) {
        HostApplication::setInfoDictionary(c.info);
        EXPECT_EQ(Version::getVersionNumber(), c.versionNumber) << c.name;
        EXPECT_EQ(Version::getBuildNumber(), c.buildNumber) << c.name;
        EXPECT_EQ(Version::getVersion(), "Pelu iOS SDK " + c.versionNumber + "_b" + c.buildNumber)
            << c.name;
    }
}

TEST_F(VersionTest, ExactTextsAndNothingCached) {
    HostApplication::setInfoDictionary(
        json{{"CFBundleShortVersionString", "1.2.3"}, {"CFBundleVersion", "45"}});
    EXPECT_EQ(Version::getVersion(), "Pelu iOS SDK 1.2.3_b45");
    // Replaces the whole dictionary: the 1.2.3 set before is gone, not merged, and the fallback
    // shows up beside build 46.
    HostApplication::setInfoDictionary(json{{"CFBundleVersion", "46"}});
    EXPECT_EQ(Version::getVersion(), "Pelu iOS SDK ERROR GETTING VERSION_b46");
    HostApplication::setInfoDictionary(json{{"CFBundleShortVersionString", ""}});
    // The empty version number is used as it is, so _b follows the prefix's blank directly.
    EXPECT_EQ(Version::getVersion(), "Pelu iOS SDK _bERROR GETTING VERSION");
}

}  // namespace
}  // namespace morvane
