#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "morvane/Export.h"

namespace morvane::platform {

// What the kit knows of the host application that links it: its data
// directory (the key-value store and the vendor identifier live there), its
// resource directory (where its "Info.plist" resource lies), its information
// dictionary and its vendor identifier. A host sets these before the kit's
// first use; each has a default.
//
// Threads: every member may be called from any thread; the settings are
// read and replaced under a lock, and files are read and written on the
// calling thread, outside it. A setting changed later reaches what the kit
// starts after the change (a session's URL takes the vendor identifier
// when the session is created).
class MORVANE_EXPORT HostApplication {
  public:
    // Default: $XDG_DATA_HOME/morvane, else ~/.local/share/morvane. An empty
    // path restores the default.
    static void setDataDirectory(std::string path);
    static std::string dataDirectory();

    // Default: none (no resource file can be found). An empty path restores
    // the default.
    static void setResourceDirectory(std::string path);
    static std::optional<std::string> resourceDirectory();

    // The information dictionary, which everything the kit reads of the
    // host's Info.plist comes from (its version, the accessory protocols):
    // the one handed in with setInfoDictionary or the resource "Info" of
    // type "plist", whichever the host gave last (setting a resource
    // directory gives the file; none withdraws the dictionary). When the
    // one given last cannot be had, the other; else an empty dictionary.
    // Give a JSON object, e.g. nlohmann::json{{"UISupportedExternalAccessoryProtocols",
    // nlohmann::json::array({"com.acme.pinpad"})}}; a dictionary of one
    // entry written setInfoDictionary({{"key", value}}), which C++ hands
    // over as the array [key, value], is taken as that entry.
    static void setInfoDictionary(std::optional<nlohmann::json> dictionary);
    static nlohmann::json infoDictionary();

    // The resource <name>.<type> of the resource directory read as a
    // property list (XML or binary) and converted to JSON; none when the
    // file is missing or does not parse, or when `name` or `type` holds "/"
    // or "..". Data becomes base64 text, a date its seconds since
    // 1970-01-01 UTC (floating point). A file larger than 1 MiB, nested
    // deeper than 256 levels or with U+0000 in a dictionary key is refused
    // unparsed, with a line in the system log.
    //
    // Each file is read once per resource directory: setting the directory
    // (again) makes the next call read it anew.
    static std::optional<nlohmann::json> resourcePropertyList(const std::string& name,
                                                              const std::string& type);

    // The vendor identifier: an upper-case UUID text, created once and kept
    // in the data directory (file "vendor_identifier"), unless the host gave
    // one. Text that is not a UUID counts as none (and a new one is made).
    // The kept identifier is read once and remembered; setting the data
    // directory or the vendor identifier makes it be read again.
    static void setVendorIdentifier(std::optional<std::string> uuid);
    static std::optional<std::string> vendorIdentifier();

    // The application's Documents folder (the log upload reads its
    // "transaction_log.txt"). Default: the data directory's "Documents"
    // folder. An empty path restores the default.
    static void setDocumentsDirectory(std::string path);
    static std::string documentsDirectory();
};

}  // namespace morvane::platform
