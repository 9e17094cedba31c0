#pragma once

#include <memory>

#include "morvane/Export.h"
#include "morvane/terminal/Device.h"

namespace morvane {

// The host's device-search listener, set with
// DevicesManager::setDeviceListener.
//
// Threads: each call comes synchronously on the thread of the event that
// causes it, with no hand-over to another queue, and the kit waits for it
// to return (no kit lock is held meanwhile):
// - accessory events on the thread that registered or unregistered the
//   accessory: the host's own AccessoryManager calls; a
//   platform::UdevAccessorySource's start() (pinpads present then), its
//   run loop (the main one by default: pinpads plugged in or removed
//   later) and the thread that destroys it (its pinpads unregistered);
// - Bluetooth LE finds on the main run loop;
// - deviceDidConnect on the thread that calls DevicesManager::selectDevice.
// Calls may therefore come on two threads at once.
//
// Ownership: DevicesManager holds the listener strongly until another one
// is set. A call already under way on another thread may still reach the
// replaced listener.
class MORVANE_EXPORT DeviceProtocol {
  public:
    virtual ~DeviceProtocol() = default;

    // A pinpad was found (an accessory registered, or a Bluetooth LE pinpad
    // seen for the first time): read DevicesManager::getConnectedDevicesList()
    // again.
    virtual void devicesListDidUpdate() = 0;
    // The host's own selectDevice call selected `device` and set it up;
    // before selectDevice returns.
    virtual void deviceDidConnect(const std::shared_ptr<Device>& device) = 0;
    // An accessory pinpad went away; `device` is built from that accessory
    // (a new object, not the one the host may hold). The selection is
    // cleared before this call, whichever pinpad was selected.
    // A pinpad whose line hangs up (end of file, EIO, or a hang-up or error
    // on its descriptor: a USB-serial pinpad pulled out, a pseudo-terminal's
    // master side closed, a socket's far end closed) has gone too: the kit
    // unregisters its accessory itself and this call comes on the main run
    // loop; each relayed command waiting for that pinpad is answered at once
    // with the link's code for an answer that never came (40) and no poll
    // runs on. It is listed again (and a charge finds it) once the host
    // registers it anew or udev announces it re-plugged.
    virtual void deviceDidDisconnect(const std::shared_ptr<Device>& device) = 0;
};

}  // namespace morvane
