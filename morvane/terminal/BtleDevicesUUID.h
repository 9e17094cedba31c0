#pragma once

namespace morvane {

// The identifiers of the pinpad's Bluetooth LE serial service and of its two
// characteristics. Compared with a platform identifier after turning them
// into one (platform::BluetoothUUID), so that any form of the same value
// matches.
struct BtleDevicesUUID {
    BtleDevicesUUID() = delete;

    // The pinpad's serial service.
    static constexpr const char* serviceUUID = "49535343-FE7D-4AE5-8FA9-9FAFD205E455";
    // The characteristic each pinpad frame is written to.
    static constexpr const char* writeCharacteristicUUID = "49535343-8841-43F4-A8D4-ECBE34729BB3";
    // The characteristic that carries the pinpad's answers.
    static constexpr const char* readCharacteristicUUID = "49535343-1E4D-4BD9-BA61-23C647249616";
};

}  // namespace morvane
