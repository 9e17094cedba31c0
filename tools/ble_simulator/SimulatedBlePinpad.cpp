/*
 * Puts a pinpad relay behind a simulated peripheral: writes to one characteristic go to toPinpad,
 * and deliver sends values back as notifications of another. The constructor has the peripheral
 * and both handles in place before start(), because deliver uses them, and the destructor stops
 * the relay before it touches them.
 */
#include "ble_simulator/SimulatedBlePinpad.h"

#include "morvane/platform/bluetooth/BluetoothUUID.h"
#include "morvane/terminal/BtleDevicesUUID.h"

namespace morvane::tools {

using platform::BluetoothUUID;
using platform::CharacteristicProperty;

SimulatedBlePinpad::SimulatedBlePinpad(SimulatedBluetooth& bluetooth, const std::string& identifier,
                                       const std::string& name, std::size_t valueLength,
                                       bool readable)
    : PinpadRelay(valueLength), readable_(readable) {
    peripheral_ =
        bluetooth.addPeripheral(identifier, name, SimulatedBluetooth::advertising(true, name));
    const auto service = peripheral_->addService(BluetoothUUID(BtleDevicesUUID::serviceUUID));
    write_ = peripheral_->addCharacteristic(
        service, BluetoothUUID(BtleDevicesUUID::writeCharacteristicUUID),
        CharacteristicProperty::WriteWithoutResponse | CharacteristicProperty::Write);
    read_ = peripheral_->addCharacteristic(
        service, BluetoothUUID(BtleDevicesUUID::readCharacteristicUUID),
        CharacteristicProperty::Notify | (readable ? CharacteristicProperty::Read : 0u));
    peripheral_->setWriteHandler(write_, [this](const Bytes& data) { toPinpad(data); });
    start();
}

SimulatedBlePinpad::~SimulatedBlePinpad() {
    stop();
    // The handler captures this, and the peripheral's data can outlive this object.
    peripheral_->setWriteHandler(write_, nullptr);
}

void SimulatedBlePinpad::deliver(const Bytes& value) {
    // Set before notifying, so that a read made in answer to the notification gets this value.
    if (readable_) {
        // A characteristic's value is the last one it sent.
        peripheral_->setReadValue(read_, value);
    }
    peripheral_->notify(read_, value);
}

}  // namespace morvane::tools
