/*
 * Wraps a central on both sides: Central passes commands down to the inner backend's central, and
 * Events passes its reports up to the listener. Both share one Record, in which
 * writeCharacteristic() stores values and stateChanged() the state; writes(), bytesWritten() and
 * state() read it under its mutex. The other commands and reports are forwarded without a trace.
 * As the Record is held by shared pointer, a central or a late report can still use it after the
 * RecordingBackend is gone.
 */
#include "bluez_mock/RecordingBackend.h"

#include <utility>

namespace morvane::tools {

using namespace platform;

// Stands in for the listener given to openCentral() and keeps that listener alive for as long as
// the inner backend holds this object.
class RecordingBackend::Events final : public CentralEvents {
  public:
    Events(std::shared_ptr<CentralEvents> inner, std::shared_ptr<Record> record,
           std::uint64_t central)
        : inner_(std::move(inner)), record_(std::move(record)), central_(central) {}

    void stateChanged(CentralManagerState state) override {
        {
            std::lock_guard lock(record_->mutex);
            // Only the central opened last may set the state. If central 1 reports after central 2
            // was opened, latest is 2: the report still reaches its own listener but does not
            // replace what is known of central 2.
            if (record_->latest == central_) {
                record_->state = state;
            }
        }
        // Called with the mutex released, because a listener that asks state() from here would
        // otherwise lock it twice. The state is stored first, so such a listener already finds the
        // new one.
        inner_->stateChanged(state);
    }
    void peripheralDiscovered(const std::string& id, const std::optional<std::string>& name,
                              const AdvertisementData& data, int rssi) override {
        inner_->peripheralDiscovered(id, name, data, rssi);
    }
    void peripheralNameChanged(const std::string& id,
                               const std::optional<std::string>& name) override {
        inner_->peripheralNameChanged(id, name);
    }
    void peripheralConnected(const std::string& id) override { inner_->peripheralConnected(id); }
    void peripheralFailedToConnect(const std::string& id, const Error& error) override {
        inner_->peripheralFailedToConnect(id, error);
    }
    // A disconnect clears nothing: values and byte count go on growing over later connections.
    void peripheralDisconnected(const std::string& id, const std::optional<Error>& error) override {
        inner_->peripheralDisconnected(id, error);
    }
    void servicesDiscovered(const std::string& id, const std::vector<ServiceInfo>& services,
                            const std::optional<Error>& error) override {
        inner_->servicesDiscovered(id, services, error);
    }
    void characteristicsDiscovered(const std::string& id, const std::string& service,
                                   const std::vector<CharacteristicInfo>& characteristics,
                                   const std::optional<Error>& error) override {
        inner_->characteristicsDiscovered(id, service, characteristics, error);
    }
    void descriptorsDiscovered(const std::string& id, const std::string& characteristic,
                               const std::vector<DescriptorInfo>& descriptors,
                               const std::optional<Error>& error) override {
        inner_->descriptorsDiscovered(id, characteristic, descriptors, error);
    }
    void characteristicValueUpdated(const std::string& id, const std::string& characteristic,
                                    const std::optional<Bytes>& value,
                                    const std::optional<Error>& error) override {
        inner_->characteristicValueUpdated(id, characteristic, value, error);
    }
    void descriptorValueUpdated(const std::string& id, const std::string& descriptor,
                                const std::optional<Bytes>& value,
                                const std::optional<Error>& error) override {
        inner_->descriptorValueUpdated(id, descriptor, value, error);
    }
    // The outcome is not recorded, so a write that failed stays in writes() and in the byte count.
    void characteristicWritten(const std::string& id, const std::string& characteristic,
                               const std::optional<Error>& error) override {
        inner_->characteristicWritten(id, characteristic, error);
    }
    void notificationStateUpdated(const std::string& id, const std::string& characteristic,
                                  bool isNotifying, const std::optional<Error>& error) override {
        inner_->notificationStateUpdated(id, characteristic, isNotifying, error);
    }

  private:
    const std::shared_ptr<CentralEvents> inner_;
    const std::shared_ptr<Record> record_;
    // The number openCentral() gave this central, counted from 1.
    const std::uint64_t central_;
};

class RecordingBackend::Central final : public CentralBackend {
  public:
    Central(std::shared_ptr<CentralBackend> inner, std::shared_ptr<Record> record)
        : inner_(std::move(inner)), record_(std::move(record)) {}

    void scan(const std::optional<std::vector<BluetoothUUID>>& services,
              bool allowDuplicates) override {
        inner_->scan(services, allowDuplicates);
    }
    void stopScan() override { inner_->stopScan(); }
    void connect(const std::string& id) override { inner_->connect(id); }
    void cancelConnection(const std::string& id) override { inner_->cancelConnection(id); }
    void discoverServices(const std::string& id,
                          const std::optional<std::vector<BluetoothUUID>>& uuids) override {
        inner_->discoverServices(id, uuids);
    }
    void discoverCharacteristics(const std::string& id, const std::string& service,
                                 const std::optional<std::vector<BluetoothUUID>>& uuids) override {
        inner_->discoverCharacteristics(id, service, uuids);
    }
    void discoverDescriptors(const std::string& id, const std::string& characteristic) override {
        inner_->discoverDescriptors(id, characteristic);
    }
    void readCharacteristic(const std::string& id, const std::string& characteristic) override {
        inner_->readCharacteristic(id, characteristic);
    }
    void readDescriptor(const std::string& id, const std::string& descriptor) override {
        inner_->readDescriptor(id, descriptor);
    }
    void writeCharacteristic(const std::string& id, const std::string& characteristic,
                             const Bytes& value, WriteType type) override {
        {
            // List and sum change under one lock. After values of 20 and 5 bytes there are two
            // entries and bytes is 25; an empty value adds an entry but no bytes.
            std::lock_guard lock(record_->mutex);
            record_->writes.push_back(value);
            record_->bytes += value.size();
        }
        // Recorded before it is passed on, so a value that has reached the peripheral is already
        // in the record. The mutex is free again here, as the inner central may report back during
        // the call.
        inner_->writeCharacteristic(id, characteristic, value, type);
    }
    void setNotify(const std::string& id, const std::string& characteristic,
                   bool enabled) override {
        inner_->setNotify(id, characteristic, enabled);
    }
    // The limit is passed on but not enforced: writeCharacteristic() records and forwards longer
    // values as they are.
    std::size_t maximumWriteLength(const std::string& id, WriteType type) const override {
        return inner_->maximumWriteLength(id, type);
    }
    // Closing does not itself touch the record, so state() keeps the last stored state and does
    // not fall back to Unknown.
    void close() override { inner_->close(); }

  private:
    const std::shared_ptr<CentralBackend> inner_;
    const std::shared_ptr<Record> record_;
};

RecordingBackend::RecordingBackend(std::shared_ptr<BluetoothBackend> inner)
    : inner_(std::move(inner)) {}

std::shared_ptr<CentralBackend> RecordingBackend::openCentral(
    std::shared_ptr<CentralEvents> events) {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(record_->mutex);
        // Number and state are set before the inner backend opens its central, which may report a
        // state while doing so; a reset made afterwards could wipe out that report.
        id = ++record_->latest;
        record_->state = CentralManagerState::Unknown;
    }
    auto central = inner_->openCentral(std::make_shared<Events>(std::move(events), record_, id));
    // Without an inner central the caller gets null, not a wrapper around nothing. The number is
    // used up all the same, so reports of the central opened before are no longer stored.
    return central ? std::make_shared<Central>(std::move(central), record_) : nullptr;
}

// Gives a copy, which the caller can go through while other threads write. Values from all
// centrals of this backend share one list, in the order in which they were recorded.
std::vector<Bytes> RecordingBackend::writes() const {
    std::lock_guard lock(record_->mutex);
    return record_->writes;
}

// Locks separately from writes(), so a write that comes between the two calls makes their results
// differ.
std::size_t RecordingBackend::bytesWritten() const {
    std::lock_guard lock(record_->mutex);
    return record_->bytes;
}

CentralManagerState RecordingBackend::state() const {
    std::lock_guard lock(record_->mutex);
    return record_->state;
}

}  // namespace morvane::tools
