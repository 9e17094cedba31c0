/*
 * Turns udev's tty devices into registered accessories. start() opens a monitor, feeds the devices
 * already present through appeared(), and only then hands the monitor to the run loop, whose
 * callback passes later events to appeared() or went(). A device is read by describe(), looked up
 * by find(), and registered when an entry of the table matches. The syspath ties a removal to the
 * accessory its arrival registered. Calls into the manager are made with the lock released, so
 * appeared() looks at stopped_ again after a registration.
 */
#include "morvane/platform/accessory/UdevAccessorySource.h"

#include <libudev.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

#include "morvane/platform/accessory/UdevValue.h"
#include "morvane/platform/core/Mutex.h"

namespace morvane::platform {

namespace {

std::string lowerCase(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for most negative values,
    // which a plain char above 0x7F can have.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Text of nothing but blanks and tabs gives an empty string. For " ab " the first kept index is 1
// and the last is 2, so substr takes 2 - 1 + 1 = 2 characters.
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string property(udev_device* device, const char* name) {
    const char* value = udev_device_get_property_value(device, name);
    return value ? value : "";
}

std::string attribute(udev_device* device, const char* name) {
    const char* value = device ? udev_device_get_sysattr_value(device, name) : nullptr;
    return value ? trimmed(value) : "";
}

// The udev property `name`, else the sysfs attribute `fallback` of `parent`
// (without a udev database only sysfs knows).
std::string propertyOr(udev_device* device, const char* name, udev_device* parent,
                       const char* fallback) {
    std::string value = property(device, name);
    return value.empty() ? attribute(parent, fallback) : value;
}

// What a tty device is, as far as the table asks.
struct SerialDevice {
    std::string vendorId;
    std::string productId;
    std::string interfaceNumber;
    std::string manufacturer;
    std::string serialNumber;
    std::string node;
};

// The device's udev properties, with the USB device's descriptors where
// udev has none (no udev database: only sysfs).
std::optional<SerialDevice> describe(udev_device* device) {
    const char* subsystem = udev_device_get_subsystem(device);
    const char* node = udev_device_get_devnode(device);
    if (!subsystem || std::strcmp(subsystem, "tty") != 0 || !node) {
        return std::nullopt;
    }
    // The parents belong to the device: no unref.
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device");
    udev_device* interface =
        udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_interface");
    SerialDevice d;
    d.node = node;
    d.vendorId = propertyOr(device, "ID_VENDOR_ID", usb, "idVendor");
    d.productId = propertyOr(device, "ID_MODEL_ID", usb, "idProduct");
    d.interfaceNumber = propertyOr(device, "ID_USB_INTERFACE_NUM", interface, "bInterfaceNumber");
    // ID_VENDOR_ENC comes first because it keeps the blanks that ID_VENDOR replaces by
    // underscores: "Acme\x20Inc" decodes to "Acme Inc". Trimming follows decoding, since an escape
    // can itself turn into a blank.
    d.manufacturer = trimmed(UdevValue::decode(property(device, "ID_VENDOR_ENC")));
    if (d.manufacturer.empty()) {
        d.manufacturer = propertyOr(device, "ID_VENDOR", usb, "manufacturer");
    }
    d.serialNumber = propertyOr(device, "ID_SERIAL_SHORT", usb, "serial");
    if (d.vendorId.empty()) {
        return std::nullopt;  // not on USB (ttyS*, pseudo-terminals)
    }
    return d;
}

const SerialPinpadMatch* find(const SerialPinpadTable& table, const SerialDevice& d) {
    // The order of the table decides: an entry with only a vendor id takes all of that vendor's
    // devices, so narrower entries must stand before it. Vendor and product ids match in either
    // case, the interface number only exactly. describe() never gives an empty vendor id, so an
    // entry without one matches nothing. The result points into `table`, which must outlive it.
    for (const auto& entry : table) {
        if (lowerCase(entry.vendorId) == lowerCase(d.vendorId) &&
            (entry.productId.empty() || lowerCase(entry.productId) == lowerCase(d.productId)) &&
            (entry.interfaceNumber.empty() || entry.interfaceNumber == d.interfaceNumber)) {
            return &entry;
        }
    }
    return nullptr;
}

}  // namespace

// The udev context and monitor, and the accessories registered. After
// start() the monitor is used only on the loop's thread (libudev is not
// thread-safe); the lock guards what the destructor and accessories() read.
class UdevAccessorySource::Impl : public std::enable_shared_from_this<Impl> {
  public:
    Impl(SerialPinpadTable table, AccessoryManager& manager)
        : table_(std::move(table)), manager_(manager) {}

    ~Impl() {
        udev_monitor_unref(monitor_);
        udev_unref(udev_);
    }

    bool open(std::string& why) {
        udev_ = udev_new();
        if (!udev_) {
            why = std::string("no udev context (") + std::strerror(errno) + ")";
            return false;
        }
        // The monitor first, then the devices present: one that comes in
        // between is seen twice, and taken once.
        monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
        // The filter is set before receiving is enabled, so that the monitor starts out with tty
        // events only. Its "udev" source delivers events after udevd has run its rules, when the
        // properties describe() reads are set.
        if (!monitor_ ||
            udev_monitor_filter_add_match_subsystem_devtype(monitor_, "tty", nullptr) < 0 ||
            udev_monitor_enable_receiving(monitor_) < 0) {
            why = std::string("no udev monitor (") + std::strerror(errno) + ")";
            return false;
        }
        udev_enumerate* enumerate = udev_enumerate_new(udev_);
        if (!enumerate) {
            why = "no udev enumeration";
            return false;
        }
        udev_enumerate_add_match_subsystem(enumerate, "tty");
        udev_enumerate_scan_devices(enumerate);
        for (auto* entry = udev_enumerate_get_list_entry(enumerate); entry;
             entry = udev_list_entry_get_next(entry)) {
            udev_device* device =
                udev_device_new_from_syspath(udev_, udev_list_entry_get_name(entry));
            // A device can go between the scan and this lookup, which then gives null.
            if (device) {
                appeared(device);
                udev_device_unref(device);
            }
        }
        udev_enumerate_unref(enumerate);
        return true;
    }

    void watchOn(RunLoop& loop) MORVANE_EXCLUDES(mutex_) {
        // The callback holds a weak reference because Impl owns the watch: a shared one could form
        // a cycle and keep both alive. While the callback runs, `self` keeps Impl alive even if
        // the source is destroyed meanwhile.
        std::weak_ptr<Impl> weak = shared_from_this();
        auto watch = loop.watch(udev_monitor_get_fd(monitor_), RunLoop::Readable, [weak](unsigned) {
            if (const auto self = weak.lock()) {
                self->receive();
            }
        });
        MutexLock lock(mutex_);
        watch_ = std::move(watch);
    }

    void stop() MORVANE_EXCLUDES(mutex_) {
        std::shared_ptr<RunLoop::Watch> watch;
        std::vector<std::shared_ptr<Accessory>> registered;
        {
            // Everything is moved out under the lock and acted on after it, since unregistering
            // calls into the manager. Setting stopped_ in the same section divides the work: an
            // accessory already in registered_ is unregistered here, one still being registered is
            // undone by appeared().
            MutexLock lock(mutex_);
            stopped_ = true;
            watch = std::move(watch_);
            for (auto& [syspath, accessory] : registered_) {
                registered.push_back(std::move(accessory));
            }
            registered_.clear();
            order_.clear();
        }
        if (watch) {
            watch->cancel();
        }
        for (const auto& accessory : registered) {
            manager_.unregisterAccessory(accessory);
        }
    }

    std::vector<std::shared_ptr<Accessory>> accessories() const MORVANE_EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        std::vector<std::shared_ptr<Accessory>> out;
        // at() finds each path, because registered_ and order_ gain and lose it under one lock.
        for (const auto& syspath : order_) {
            out.push_back(registered_.at(syspath));
        }
        return out;
    }

  private:
    bool stopped() const MORVANE_EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        return stopped_;
    }

    // Everything the monitor has, one device at a time, in order.
    void receive() MORVANE_EXCLUDES(mutex_) {
        // Asked again before each device, so that a stop() from another thread, or from within a
        // notification, ends the loop even with events waiting.
        while (!stopped()) {
            udev_device* device = udev_monitor_receive_device(monitor_);
            if (!device) {
                return;
            }
            const char* action = udev_device_get_action(device);
            if (action && std::strcmp(action, "add") == 0) {
                appeared(device);
            } else if (action && std::strcmp(action, "remove") == 0) {
                went(udev_device_get_syspath(device));
            }
            udev_device_unref(device);
        }
    }

    void appeared(udev_device* device) MORVANE_EXCLUDES(mutex_) {
        const std::string syspath = udev_device_get_syspath(device);
        {
            MutexLock lock(mutex_);
            // A device seen by both the monitor and the scan ends here the second time. The lock
            // can be dropped afterwards because arrivals are handled by one thread at a time: the
            // one in start() until open() returns, then the loop's.
            if (stopped_ || registered_.count(syspath)) {
                return;
            }
        }
        const auto serial = describe(device);
        const SerialPinpadMatch* entry = serial ? find(table_, *serial) : nullptr;
        if (!entry) {
            return;
        }
        Accessory::Configuration c;
        c.manufacturer = entry->manufacturer.empty() ? serial->manufacturer : entry->manufacturer;
        c.serialNumber = serial->serialNumber;
        c.protocolStrings = entry->protocolStrings;
        c.streamPath = serial->node;
        c.baudRate = entry->baudRate;
        // Registering notifies the observers: no lock held.
        auto accessory = manager_.registerAccessory(std::move(c));
        {
            MutexLock lock(mutex_);
            // stop() may have run while the lock was free. It could not see this accessory, which
            // is then kept out of the map and unregistered below.
            if (!stopped_) {
                registered_[syspath] = accessory;
                order_.push_back(syspath);
                return;
            }
        }
        manager_.unregisterAccessory(accessory);
    }

    // On removal sysfs is gone already: the device is known by its path.
    void went(const char* syspath) MORVANE_EXCLUDES(mutex_) {
        if (!syspath) {
            return;
        }
        std::shared_ptr<Accessory> accessory;
        {
            MutexLock lock(mutex_);
            const auto it = registered_.find(syspath);
            if (it == registered_.end()) {
                return;
            }
            // The moved reference keeps the accessory alive past the erase, so that it can be
            // unregistered once the lock is released.
            accessory = std::move(it->second);
            registered_.erase(it);
            std::erase(order_, std::string(syspath));
        }
        manager_.unregisterAccessory(accessory);
    }

    const SerialPinpadTable table_;
    AccessoryManager& manager_;
    udev* udev_ = nullptr;
    udev_monitor* monitor_ = nullptr;

    mutable Mutex mutex_;
    bool stopped_ MORVANE_GUARDED_BY(mutex_) = false;
    std::shared_ptr<RunLoop::Watch> watch_ MORVANE_GUARDED_BY(mutex_);
    // by syspath
    std::map<std::string, std::shared_ptr<Accessory>> registered_ MORVANE_GUARDED_BY(mutex_);
    // The same syspaths as registered_, in order of arrival, which a map sorted by key does not
    // keep.
    std::vector<std::string> order_ MORVANE_GUARDED_BY(mutex_);
};

std::unique_ptr<UdevAccessorySource> UdevAccessorySource::start(SerialPinpadTable table,
                                                                std::string& why, RunLoop& loop,
                                                                AccessoryManager& manager) {
    auto impl = std::make_shared<Impl>(std::move(table), manager);
    if (!impl->open(why)) {
        impl->stop();
        return nullptr;
    }
    // This comes last because from here on the loop's thread may use the monitor, which open()
    // used on this one. Events that arrived during open() wait in the monitor's socket.
    impl->watchOn(loop);
    return std::unique_ptr<UdevAccessorySource>(new UdevAccessorySource(std::move(impl)));
}

UdevAccessorySource::~UdevAccessorySource() {
    impl_->stop();
}

std::vector<std::shared_ptr<Accessory>> UdevAccessorySource::accessories() const {
    return impl_->accessories();
}

}  // namespace morvane::platform
