/*
 * Exercises the static state of HostApplication against real files in a temporary directory: the
 * information dictionary, property lists from the resource directory, the data directory and the
 * vendor identifier. The fixture points HostApplication at fresh directories before a test and
 * withdraws them afterwards, since static settings outlive a test. What was read is remembered
 * until a directory is set again, so tests that rewrite a file call the setter again before they
 * expect the new content. A set of small builders writes binary property lists byte by byte, which
 * allows malformed, cyclic and very deep input that a library writer would not produce.
 */
#include "morvane/platform/settings/HostApplication.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "morvane/platform/log/SystemLog.h"
#include "platform/TempDirectory.h"

namespace morvane::platform {
namespace {

using nlohmann::json;
using testing::exists;
using testing::permissions;
using testing::readFile;
using testing::TempDirectory;
using testing::writeFile;

// Holds one entry of each value kind the conversion has to handle, with an escaped ampersand, a
// non-ASCII letter and an empty array nested in a dictionary. It must stay in step with kInfoJson,
// its expected result.
constexpr const char* kInfoXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleShortVersionString</key><string>1.2.3</string>
  <key>CFBundleVersion</key><string>45</string>
  <key>UISupportedExternalAccessoryProtocols</key>
  <array>
    <string>com.acme.pinpad</string>
    <string>com.acme.pinpad2</string>
  </array>
  <key>Count</key><integer>42</integer>
  <key>Below</key><integer>-5</integer>
  <key>Ratio</key><real>2.5</real>
  <key>Enabled</key><true/>
  <key>Disabled</key><false/>
  <key>Built</key><date>2026-01-01T12:00:00Z</date>
  <key>Blob</key><data>SGVsbG8=</data>
  <key>Name</key><string>CONEXÃO &amp; co</string>
  <key>Nested</key><dict><key>Empty</key><array/></dict>
</dict>
</plist>
)";

// The conversion has no JSON kind for dates and data: a date becomes a floating-point number of
// seconds, and data stays base64 text instead of being decoded.
const json kInfoJson = {
    {"CFBundleShortVersionString", "1.2.3"},
    {"CFBundleVersion", "45"},
    {"UISupportedExternalAccessoryProtocols", {"com.acme.pinpad", "com.acme.pinpad2"}},
    {"Count", 42},
    {"Below", -5},
    {"Ratio", 2.5},
    {"Enabled", true},
    {"Disabled", false},
    {"Built", 1767268800.0},  // seconds since 1970
    {"Blob", "SGVsbG8="},     // "Hello"
    {"Name", "CONEXÃO & co"},
    {"Nested", {{"Empty", json::array()}}},
};

// Parses the XML and writes the same tree in binary form, so both forms of a test come from one
// source. An empty result means that the XML did not parse; callers have to check for it.
std::string binaryPlist(const std::string& xml) {
    plist_t root = nullptr;
    plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
    if (!root) {
        return {};
    }
    char* data = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &data, &length);
    // The length is passed because binary data contains NUL bytes, at which a plain C string would
    // end. The copy has to be made before the library's buffer is freed.
    std::string binary(data, length);
    plist_to_bin_free(data);
    plist_free(root);
    return binary;
}

// Checks the whole text for grouping and upper-case digits only; the version and variant digits
// are left to the caller.
bool isUpperUuid(const std::string& text) {
    static const std::regex pattern("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    return std::regex_match(text, pattern);
}

class HostApplicationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directory(resources_);
        HostApplication::setResourceDirectory(resources_);
        // Only the resource directory is created above. The data directory does not exist yet,
        // which lets the identifier tests check how it is made.
        HostApplication::setDataDirectory(data_);
    }
    // Withdraws the given dictionary and identifier as well as the directories, because a value
    // left behind would take effect in the next test.
    void TearDown() override {
        HostApplication::setResourceDirectory("");
        HostApplication::setDataDirectory("");
        HostApplication::setInfoDictionary(std::nullopt);
        HostApplication::setVendorIdentifier(std::nullopt);
    }

    // Must be declared before the two paths: members are initialised in order of declaration, and
    // both initialisers call dir_.file().
    TempDirectory dir_;
    std::string resources_ = dir_.file("resources");
    std::string data_ = dir_.file("data");
};

TEST_F(HostApplicationTest, InfoPlistIsReadInXmlAndBinaryForm) {
    const std::string binary = binaryPlist(kInfoXml);
    ASSERT_FALSE(binary.empty());
    // Makes sure that the second pass really tests the binary format.
    ASSERT_EQ(binary.rfind("bplist00", 0), 0u);
    for (const auto& content : {std::string(kInfoXml), binary}) {
        writeFile(resources_ + "/Info.plist", content);
        // Setting the same directory again drops what the first pass read; without it the binary
        // file would not be opened.
        HostApplication::setResourceDirectory(resources_);
        const auto read = HostApplication::resourcePropertyList("Info", "plist");
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(*read, kInfoJson);
        // JSON equality compares numbers by value, so 1767268800 would equal 1767268800.0. The
        // kinds therefore need checks of their own.
        EXPECT_TRUE((*read)["Built"].is_number_float());
        EXPECT_TRUE((*read)["Below"].is_number_integer());
        EXPECT_EQ(HostApplication::infoDictionary(), kInfoJson);
    }
}

TEST_F(HostApplicationTest, InfoDictionaryIsReadOncePerResourceDirectory) {
    EXPECT_EQ(HostApplication::infoDictionary(), json::object()) << "no file yet";
    writeFile(resources_ + "/Info.plist", kInfoXml);
    EXPECT_EQ(HostApplication::infoDictionary(), json::object()) << "what was read is kept";
    HostApplication::setResourceDirectory(resources_);
    EXPECT_EQ(HostApplication::infoDictionary()["CFBundleShortVersionString"], "1.2.3");

    writeFile(resources_ + "/Info.plist", R"(<plist version="1.0"><dict>
        <key>CFBundleShortVersionString</key><string>2.0</string></dict></plist>)");
    // The file now says 2.0, but both calls still answer from the earlier read: the property list
    // is remembered too, not just the dictionary.
    EXPECT_EQ(HostApplication::infoDictionary()["CFBundleShortVersionString"], "1.2.3");
    EXPECT_EQ(HostApplication::resourcePropertyList("Info", "plist"), kInfoJson);

    // Another directory, or the same one set again: read anew.
    TempDirectory other;
    writeFile(other.file("Info.plist"), kInfoXml);
    HostApplication::setResourceDirectory(other.path());
    EXPECT_EQ(HostApplication::infoDictionary(), kInfoJson);
    HostApplication::setResourceDirectory(resources_);
    const json info = HostApplication::infoDictionary();
    EXPECT_EQ(info["CFBundleShortVersionString"], "2.0");
    // The rewritten file has no CFBundleVersion, so its absence shows that the new content
    // replaced the old and was not merged into it.
    EXPECT_FALSE(info.contains("CFBundleVersion"));
}

// A dictionary of one entry in braces alone reaches the kit as the pair
// [key, value]: it is taken as that entry, so the accessory protocols it
// names are found.
TEST_F(HostApplicationTest, ADictionaryOfOneEntryInBracesIsThatEntry) {
    HostApplication::setInfoDictionary(
        {{"UISupportedExternalAccessoryProtocols", {"com.acme.pinpad"}}});
    EXPECT_EQ(HostApplication::infoDictionary(),
              (json{{"UISupportedExternalAccessoryProtocols", json::array({"com.acme.pinpad"})}}));
    // A list that is no such pair stays no dictionary.
    HostApplication::setInfoDictionary(json::array({1, 2}));
    // The list has two elements like a pair, but the first is the number 1 and not a text, so it
    // cannot be a key.
    EXPECT_EQ(HostApplication::infoDictionary(), json::object());
    HostApplication::setInfoDictionary(std::nullopt);
}

// The information comes from the dictionary handed in or from the file of
// the resource directory, whichever the host gave last; the other when that
// one cannot be had.
TEST_F(HostApplicationTest, TheDictionaryOrTheFileWhicheverWasGivenLast) {
    writeFile(resources_ + "/Info.plist", kInfoXml);
    const json given = {{"CFBundleShortVersionString", "9.9"}, {"CFBundleVersion", "1"}};
    HostApplication::setInfoDictionary(given);
    EXPECT_EQ(HostApplication::infoDictionary(), given);
    // The resource file itself is still there for those who read it.
    EXPECT_EQ(HostApplication::resourcePropertyList("Info", "plist"), kInfoJson);

    // The directory given after the dictionary: its file.
    HostApplication::setResourceDirectory(resources_);
    EXPECT_EQ(HostApplication::infoDictionary(), kInfoJson);
    HostApplication::setInfoDictionary(given);
    EXPECT_EQ(HostApplication::infoDictionary(), given);

    // A directory without a usable file, given last: the dictionary.
    TempDirectory empty;
    HostApplication::setResourceDirectory(empty.path());
    // Being given last is not enough: the directory has no Info.plist, so the earlier dictionary
    // still answers.
    EXPECT_EQ(HostApplication::infoDictionary(), given);
    HostApplication::setResourceDirectory("");
    EXPECT_EQ(HostApplication::infoDictionary(), given);
    HostApplication::setResourceDirectory(resources_);

    HostApplication::setInfoDictionary(json::array({"not", "a", "dictionary"}));
    // A value that is no dictionary still counts as given. It yields an empty dictionary, although
    // resources_ holds a usable file at this point.
    EXPECT_EQ(HostApplication::infoDictionary(), json::object());

    // Withdrawn: the file.
    HostApplication::setInfoDictionary(std::nullopt);
    EXPECT_EQ(HostApplication::infoDictionary(), kInfoJson);
}

TEST_F(HostApplicationTest, MissingOrUnusableFilesGiveAnEmptyDictionary) {
    struct Case {
        const char* what;
        std::optional<std::string> content;  // none: no file
        // Whether the file is a readable property list at all. An array or a text at the top
        // parses, yet still gives an empty information dictionary.
        bool parses;
    };
    // The binary form is cut to its first 40 bytes, which takes away the trailer at its end; a
    // reader needs that to find the objects.
    const Case cases[] = {
        {"missing", std::nullopt, false},
        {"empty", "", false},
        {"not a property list", "this is not a plist", false},
        {"truncated binary", binaryPlist(kInfoXml).substr(0, 40), false},
        {"array at the top", "<plist><array><string>a</string></array></plist>", true},
        {"text at the top", "<plist><string>a</string></plist>", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the previous case's file; removing one that does not exist is no error, as in the
        // first case.
        std::filesystem::remove(resources_ + "/Info.plist");
        if (c.content) {
            writeFile(resources_ + "/Info.plist", *c.content);
        }
        HostApplication::setResourceDirectory(resources_);
        EXPECT_EQ(HostApplication::resourcePropertyList("Info", "plist").has_value(), c.parses);
        EXPECT_EQ(HostApplication::infoDictionary(), json::object());
    }

    // Without a resource directory nothing can be found.
    writeFile(resources_ + "/Info.plist", kInfoXml);
    HostApplication::setResourceDirectory("");
    EXPECT_FALSE(HostApplication::resourceDirectory().has_value());
    EXPECT_FALSE(HostApplication::resourcePropertyList("Info", "plist").has_value());
    EXPECT_EQ(HostApplication::infoDictionary(), json::object());
}

// Hand-made binary property lists: 4-byte offsets and references, the first
// object at the top.
std::string bigEndian(std::uint64_t value, int size) {
    std::string bytes;
    // Starts at the highest byte and steps down: for size 2 and value 0x1234 the shifts are 8 and
    // 0, giving the bytes 12 34.
    for (int shift = 8 * (size - 1); shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
    return bytes;
}
// The width of 4 has to match the reference size that binaryOf writes into the trailer.
std::string ref(std::uint64_t index) {
    return bigEndian(index, 4);
}
// A marker with its count (a following integer object from 15 on).
std::string marker(int kind, std::size_t count) {
    // The kind takes the high four bits and the count the low four: an array (0xA) of 2 items is
    // the single byte A2.
    if (count < 15) {
        return std::string(1, static_cast<char>((kind << 4) | static_cast<int>(count)));
    }
    // Low bits of 15 announce a separate count; 0x12 marks an integer of 2^2 = 4 bytes. The key
    // "CFBundleVersion" has exactly 15 characters, so it takes this path: 5F 12 00 00 00 0F.
    return std::string(1, static_cast<char>((kind << 4) | 0x0F)) + "\x12" + bigEndian(count, 4);
}
std::string ascii(const std::string& text) {
    return marker(0x5, text.size()) + text;
}
// The count is in 16-bit units, not bytes: the four units of "CF", NUL and "x" give marker 64
// followed by eight bytes.
std::string utf16(const std::u16string& text) {
    std::string bytes = marker(0x6, text.size());
    for (const char16_t unit : text) {
        bytes += bigEndian(unit, 2);
    }
    return bytes;
}
std::string array(const std::vector<std::uint64_t>& items) {
    std::string bytes = marker(0xA, items.size());
    for (const auto item : items) {
        bytes += ref(item);
    }
    return bytes;
}
// The format wants all key references first and then all value references, so the two are
// collected apart. One entry {1, 2} becomes D1, 00000001, 00000002.
std::string dict(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& entries) {
    std::string keys;
    std::string values;
    for (const auto& [key, value] : entries) {
        keys += ref(key);
        values += ref(value);
    }
    return marker(0xD, entries.size()) + keys + values;
}
// Lays out the header, the objects, the table of their offsets and a 32-byte trailer. References
// are positions in the given vector, and nothing checks them, so that tests can build broken
// files.
std::string binaryOf(const std::vector<std::string>& objects) {
    std::string bytes = "bplist00";
    std::vector<std::size_t> offsets;
    for (const auto& object : objects) {
        // Taken before the object is appended, and counted from the start of the file: the first
        // object lies at 8, right after the header.
        offsets.push_back(bytes.size());
        bytes += object;
    }
    const std::size_t table = bytes.size();
    for (const auto offset : offsets) {
        bytes += bigEndian(offset, 4);
    }
    // Trailer: six zero bytes, the sizes of an offset and of a reference (4 and 4), then the
    // object count, the index of the top object (0) and the position of the offset table, each in
    // 8 bytes.
    return bytes + std::string(6, '\0') + "\x04\x04" + bigEndian(objects.size(), 8) +
           bigEndian(0, 8) + bigEndian(table, 8);
}
// `depth` arrays, each holding the next; the last one empty.
std::string deepBinary(std::size_t depth) {
    std::vector<std::string> objects;
    // Written as i + 1 < depth because depth is unsigned: depth - 1 would wrap around at 0. For
    // depth 3 the objects are [1], [2] and [].
    for (std::size_t i = 0; i + 1 < depth; ++i) {
        objects.push_back(array({i + 1}));
    }
    objects.push_back(array({}));
    return binaryOf(objects);
}
// `depth` arrays each holding the next twice: 2^depth objects once parsed.
std::string sharedBinary(std::size_t depth) {
    std::vector<std::string> objects;
    for (std::size_t i = 0; i + 1 < depth; ++i) {
        // Both items refer to the same next object, so the copies double per level: 1 + 2 + 4 and
        // so on gives 2^40 - 1 for depth 40, from a file of only 40 objects. At 40 levels the
        // nesting limit does not come into play.
        objects.push_back(array({i + 1, i + 1}));
    }
    objects.push_back(array({}));
    return binaryOf(objects);
}

// The expected value for deepBinary of the same depth: 1 gives [], 3 gives [[[]]].
json nestedArrays(int depth) {
    json value = json::array();
    for (int i = 1; i < depth; ++i) {
        value = json::array({value});
    }
    return value;
}

TEST_F(HostApplicationTest, InfoPlistsTheLibraryCannotTakeAreRefusedUnparsedWithOneLine) {
    const std::string key = "CFBundleVersion";
    // The padding alone is exactly 1 MiB; the tags around it take the file over the limit.
    const std::string padding(1024 * 1024, ' ');
    // 60000 pairs of 15 characters are 900000 bytes, below 1 MiB, so the depth is what gets this
    // file refused and not its size.
    const std::string deepXml = "<plist version=\"1.0\">" + [] {
        std::string open;
        std::string close;
        for (int i = 0; i < 60000; ++i) {
            open += "<array>";
            close += "</array>";
        }
        return open + close;
    }() + "</plist>";
    struct Case {
        const char* what;
        std::string content;
        std::optional<json> read;  // none: refused
        const char* reason = "";
    };
    // Objects are numbered from 0, the top dictionary. Thus {1, 2} pairs object 1 as key with
    // object 2 as value; in the cycle object 2 is an array holding itself, and reference 7 points
    // past a file of two objects. Texts with a NUL are given an explicit length, since they would
    // otherwise end there.
    const Case cases[] = {
        {"hand-made", binaryOf({dict({{1, 2}}), ascii(key), ascii("45")}), json{{key, "45"}}},
        {"NUL in a UTF-16 key",
         binaryOf({dict({{1, 2}}), utf16(std::u16string(u"CF\u0000x", 4)), ascii("45")}),
         std::nullopt, "a dictionary key holds U+0000"},
        {"NUL in an ASCII key",
         binaryOf({dict({{1, 2}}), ascii(std::string("CF\0x", 4)), ascii("45")}), std::nullopt,
         "a dictionary key holds U+0000"},
        {"a key that is no text", binaryOf({dict({{1, 1}}), array({})}), std::nullopt,
         "not a text"},
        {"a reference cycle", binaryOf({dict({{1, 2}}), ascii(key), array({2})}), std::nullopt,
         "cycle"},
        {"a reference out of range", binaryOf({dict({{1, 7}}), ascii(key)}), std::nullopt,
         "malformed"},
        {"256 levels", deepBinary(256), nestedArrays(256)},
        {"100000 levels, binary", deepBinary(100000), std::nullopt, "nested deeper than 256"},
        {"60000 levels, XML", deepXml, std::nullopt, "nested deeper than 256"},
        {"2^40 objects from 40", sharedBinary(40), std::nullopt, "more than 1048576 objects"},
        {"a NUL byte in XML",
         std::string("<plist version=\"1.0\"><dict><key>CF") + '\0' +
             "x</key><string>1</string></dict></plist>",
         std::nullopt, "NUL"},
        {"larger than 1 MiB", "<plist version=\"1.0\"><dict>" + padding + "</dict></plist>",
         std::nullopt, "larger than 1 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(resources_ + "/Info.plist", c.content);
        HostApplication::setResourceDirectory(resources_);
        std::vector<std::string> lines;
        // Set before the first read, because the refusal is logged when the file is read and not
        // when the directory is set.
        SystemLog::setCapture([&lines](const std::string& text) { lines.push_back(text); });
        const json info = HostApplication::infoDictionary();
        const auto read = HostApplication::resourcePropertyList("Info", "plist");
        // Released before the assertions, which may leave the function early: the capture refers
        // to the local vector.
        SystemLog::setCapture({});
        EXPECT_EQ(read, c.read);
        if (c.read) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        EXPECT_EQ(info, json::object());
        // Two calls were made above but one line is expected: the refusal is remembered just as a
        // successful read is.
        ASSERT_EQ(lines.size(), 1u) << "once per directory";
        EXPECT_THAT(lines[0], ::testing::HasSubstr("Info.plist refused"));
        EXPECT_THAT(lines[0], ::testing::HasSubstr(c.reason));
    }
}

TEST_F(HostApplicationTest, NamesThatWouldLeaveTheResourceFolderAreRefused) {
    // Files that a path built from these names would reach.
    writeFile(dir_.file("Info.plist"), kInfoXml);
    std::filesystem::create_directory(resources_ + "/sub");
    writeFile(resources_ + "/sub/Info.plist", kInfoXml);
    writeFile(resources_ + "/Info.plist", kInfoXml);

    // Covers the type as well as the name, since both become part of the path. The length 6 keeps
    // the NUL and the "x" in the last name.
    const std::pair<std::string, std::string> refused[] = {
        {"../Info", "plist"},     {"sub/Info", "plist"},
        {"/etc/passwd", "plist"}, {"Info", "plist/../../Info.plist"},
        {"..", "plist"},          {std::string("Info\0x", 6), "plist"},
    };
    for (const auto& [name, type] : refused) {
        EXPECT_FALSE(HostApplication::resourcePropertyList(name, type).has_value())
            << name << "." << type;
    }
    // The plain name still works, so the refusals above come from the names and not from an
    // unusable directory.
    EXPECT_TRUE(HostApplication::resourcePropertyList("Info", "plist").has_value());
}

TEST_F(HostApplicationTest, DataDirectoryDefaultsToTheXdgDataHome) {
    // Withdraws the directory that the fixture set; the default applies only without one.
    HostApplication::setDataDirectory("");
    const char* savedXdg = std::getenv("XDG_DATA_HOME");
    const char* savedHome = std::getenv("HOME");
    // Copied because the pointers from getenv may no longer be valid after setenv. Later the
    // pointers are only tested for null.
    const std::string xdg = savedXdg ? savedXdg : "";
    const std::string home = savedHome ? savedHome : "";

    ::setenv("XDG_DATA_HOME", "/srv/xdg", 1);
    ::setenv("HOME", "/home/merchant", 1);
    EXPECT_EQ(HostApplication::dataDirectory(), "/srv/xdg/morvane");
    ::setenv("XDG_DATA_HOME", "relative/xdg", 1);  // not absolute: ignored
    EXPECT_EQ(HostApplication::dataDirectory(), "/home/merchant/.local/share/morvane");
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(HostApplication::dataDirectory(), "/home/merchant/.local/share/morvane");

    HostApplication::setDataDirectory("/var/lib/shop");
    // A directory that was given is used as it stands, without the "morvane" folder that the
    // defaults append.
    EXPECT_EQ(HostApplication::dataDirectory(), "/var/lib/shop");

    // Needs no else branch, as the variable is already unset here; HOME was overwritten above and
    // has to be unset if it did not exist.
    if (savedXdg) {
        ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
    }
    if (savedHome) {
        ::setenv("HOME", home.c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
}

TEST_F(HostApplicationTest, VendorIdentifierIsMadeOnceAndKept) {
    const auto first = HostApplication::vendorIdentifier();
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(isUpperUuid(*first)) << *first;
    // Position 14 opens the third group: 8 digits, a hyphen, 4 digits and a hyphen come before it.
    // The fourth group opens at 19.
    EXPECT_EQ((*first)[14], '4') << "version 4";
    EXPECT_NE(std::string("89AB").find((*first)[19]), std::string::npos) << "RFC 4122 variant";

    const std::string file = data_ + "/vendor_identifier";
    EXPECT_EQ(permissions(file), 0600);
    EXPECT_EQ(permissions(data_), 0700);
    EXPECT_NE(readFile(file).find(*first), std::string::npos);
    EXPECT_EQ(HostApplication::vendorIdentifier(), first);

    // Forgetting the remembered value reads the file again.
    HostApplication::setVendorIdentifier(std::nullopt);
    EXPECT_EQ(HostApplication::vendorIdentifier(), first);
    writeFile(file, "0123abcd-4567-4def-89ab-0123456789ab\n");
    // The file has changed, but the remembered value answers until the data directory is set
    // again, even to the same path.
    EXPECT_EQ(HostApplication::vendorIdentifier(), first) << "remembered";
    HostApplication::setDataDirectory(data_);
    // Stored text is accepted in lower case and with a trailing newline, and is returned in upper
    // case without it.
    EXPECT_EQ(HostApplication::vendorIdentifier(), "0123ABCD-4567-4DEF-89AB-0123456789AB");

    // Another data directory: another application, another identifier.
    TempDirectory other;
    HostApplication::setDataDirectory(other.path());
    const auto second = HostApplication::vendorIdentifier();
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(second, first);
}

TEST_F(HostApplicationTest, StoredTextThatIsNoUuidIsReplaced) {
    const std::string file = data_ + "/vendor_identifier";
    // No identifier has been asked for yet, so the data directory has to be made here before a
    // file can be put into it.
    std::filesystem::create_directory(data_);
    for (const std::string junk : {"", "not-a-uuid", "0123abcd-4567-4def-89ab-0123456789a",
                                   "0123abcd45674def89ab0123456789ab"}) {
        SCOPED_TRACE(junk);
        writeFile(file, junk);
        // Drops the identifier made for the previous text; otherwise the new junk would not be
        // read.
        HostApplication::setDataDirectory(data_);
        const auto made = HostApplication::vendorIdentifier();
        ASSERT_TRUE(made.has_value());
        EXPECT_TRUE(isUpperUuid(*made));
        EXPECT_NE(readFile(file).find(*made), std::string::npos);
        EXPECT_EQ(permissions(file), 0600);
    }
}

TEST_F(HostApplicationTest, GivenVendorIdentifierIsUsedOnlyWhenItIsAUuid) {
    HostApplication::setVendorIdentifier("0123abcd-4567-4def-89ab-0123456789ab");
    EXPECT_EQ(HostApplication::vendorIdentifier(), "0123ABCD-4567-4DEF-89AB-0123456789AB");
    EXPECT_FALSE(exists(data_ + "/vendor_identifier")) << "nothing made when one is given";

    HostApplication::setVendorIdentifier(std::nullopt);
    const auto stored = HostApplication::vendorIdentifier();
    ASSERT_TRUE(stored.has_value());

    // Besides wrong lengths and missing hyphens there is a "g", which is no hex digit, and an
    // underscore in the place of a hyphen.
    for (const std::string given :
         {"", "not-a-uuid", "0123abcd-4567-4def-89ab-0123456789a",
          "0123abcd-4567-4def-89ab-0123456789abc", "0123abcd45674def89ab0123456789ab",
          "g123abcd-4567-4def-89ab-0123456789ab", "0123abcd_4567-4def-89ab-0123456789ab"}) {
        HostApplication::setVendorIdentifier(given);
        // An unusable identifier counts as none given: the stored one answers, neither changed nor
        // made anew.
        EXPECT_EQ(HostApplication::vendorIdentifier(), stored) << given;
    }
}

TEST_F(HostApplicationTest, ThreadsAskingAtOnceGetOneIdentifier) {
    // Sized before the threads start, so that no slot moves while a thread holds a reference to
    // it. Each thread writes only its own slot, which needs no lock.
    std::vector<std::optional<std::string>> seen(8);
    std::vector<std::thread> threads;
    for (auto& slot : seen) {
        threads.emplace_back([&slot] { slot = HostApplication::vendorIdentifier(); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    ASSERT_TRUE(seen[0].has_value());
    for (const auto& identifier : seen) {
        EXPECT_EQ(identifier, seen[0]);
    }
    // The file must agree with what the threads received; if one of them had overwritten it, the
    // identifier would change at the next start.
    EXPECT_NE(readFile(data_ + "/vendor_identifier").find(*seen[0]), std::string::npos);
    EXPECT_TRUE(testing::namesStartingWith(data_, "vendor_identifier.tmp-").empty());
}

}  // namespace
}  // namespace morvane::platform
