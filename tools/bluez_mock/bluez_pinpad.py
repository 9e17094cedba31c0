'''Pinpads for python-dbusmock's bluez5 template

Load it on top of bluez5 (Mock.AddTemplate on "/" with this file's path).
It adds, on the interface com.morvane.PinpadMock of "/":

  AddPinpad(s adapter, s address, s name, q mtu) -> o
      A Bluetooth LE device advertising the pinpad's serial service, with the
      service, its write characteristic (write, write-without-response), its
      read characteristic (notify) and that one's client configuration
      descriptor, as bluetoothd shows them once it has resolved them. Its
      Device1.Connect brings the link up, as bluetoothd does: Connected turns
      true at once, ServicesResolved right after the reply.
  Send(o characteristic, ay value) -> b
      The pinpad notifies `value` on the read characteristic: a
      PropertiesChanged of Value when a client asked for notifications
      (false, and nothing sent, otherwise).
  Drop(o device)
      The pinpad ends the link: ServicesResolved and Connected turn false,
      notifications stop.
  SetPowered(s adapter, b powered)
      The adapter's Powered; powering off ends every link first, as
      bluetoothd does.
  FailNextConnect(o device, s message)
      The device's next Device1.Connect fails with org.bluez.Error.Failed and
      `message` (bluetoothd gives the reason, as "le-connection-timeout").

Every write that the write characteristic accepts is announced, after the
write, by the signal Written(ay value, s type) on com.morvane.PinpadMock
from the characteristic's path; writes that bluetoothd would refuse (not
connected, a "command" longer than MTU - 3) fail as bluetoothd fails them.
'''

import dbus
from gi.repository import GLib

from dbusmock import OBJECT_MANAGER_IFACE, mockobject

BUS_NAME = 'org.bluez'
MAIN_OBJ = '/'
SYSTEM_BUS = True

PINPAD_MOCK_IFACE = 'com.morvane.PinpadMock'
ADAPTER_IFACE = 'org.bluez.Adapter1'
DEVICE_IFACE = 'org.bluez.Device1'
SERVICE_IFACE = 'org.bluez.GattService1'
CHARACTERISTIC_IFACE = 'org.bluez.GattCharacteristic1'
DESCRIPTOR_IFACE = 'org.bluez.GattDescriptor1'

SERVICE_UUID = '49535343-fe7d-4ae5-8fa9-9fafd205e455'
WRITE_UUID = '49535343-8841-43f4-a8d4-ecbe34729bb3'
READ_UUID = '49535343-1e4d-4bd9-ba61-23c647249616'
CCCD_UUID = '00002902-0000-1000-8000-00805f9b34fb'


def load(_mock, _parameters):
    pass


def _failed(message):
    return dbus.exceptions.DBusException(message, name='org.bluez.Error.Failed')


def _device_of(path):
    '''The device object that a GATT object's path lies under.'''
    parts = str(path).split('/')
    return mockobject.objects['/'.join(parts[:5])]


def _connected(path):
    props = _device_of(path).props[DEVICE_IFACE]
    return bool(props['Connected']) and bool(props['ServicesResolved'])


def _announce(path, interface, properties):
    mockobject.objects['/'].EmitSignal(
        OBJECT_MANAGER_IFACE, 'InterfacesAdded', 'oa{sa{sv}}',
        [dbus.ObjectPath(path),
         dbus.Dictionary({interface: dbus.Dictionary(properties, signature='sv')},
                         signature='sa{sv}')])


def _end_link(device):
    for path, obj in mockobject.objects.items():
        if path.startswith(str(device.path) + '/') and CHARACTERISTIC_IFACE in obj.props:
            if obj.props[CHARACTERISTIC_IFACE].get('Notifying'):
                obj.UpdateProperties(CHARACTERISTIC_IFACE, {'Notifying': dbus.Boolean(False)})
    device.UpdateProperties(DEVICE_IFACE, {'ServicesResolved': dbus.Boolean(False)})
    device.UpdateProperties(DEVICE_IFACE, {'Connected': dbus.Boolean(False)})


def _connect(device):
    props = device.props[DEVICE_IFACE]
    adapter = mockobject.objects[str(props['Adapter'])]
    if not adapter.props[ADAPTER_IFACE]['Powered']:
        raise dbus.exceptions.DBusException('Resource Not Ready', name='org.bluez.Error.NotReady')
    if props['Connected']:
        raise dbus.exceptions.DBusException('Already Connected',
                                            name='org.bluez.Error.AlreadyConnected')
    failure = getattr(device, 'connect_failure', None)
    if failure:
        device.connect_failure = None
        raise _failed(failure)
    device.UpdateProperties(DEVICE_IFACE, {'Connected': dbus.Boolean(True)})

    def resolve():
        if device.props[DEVICE_IFACE]['Connected']:
            device.UpdateProperties(DEVICE_IFACE, {'ServicesResolved': dbus.Boolean(True)})
        return False

    GLib.idle_add(resolve)


def _disconnect(device):
    if not device.props[DEVICE_IFACE]['Connected']:
        raise dbus.exceptions.DBusException('Not Connected', name='org.bluez.Error.NotConnected')
    _end_link(device)


def _write_value(characteristic, value, options):
    if not _connected(characteristic.path):
        raise _failed('Not connected')
    kind = str(options.get('type', 'request'))
    mtu = int(characteristic.props[CHARACTERISTIC_IFACE]['MTU'])
    if kind == 'command' and len(value) > mtu - 3:
        raise _failed('Failed to initiate write')
    characteristic.EmitSignal(PINPAD_MOCK_IFACE, 'Written', 'ays',
                              [dbus.Array(value, signature='y'), dbus.String(kind)])


def _read_not_permitted(characteristic, _options):
    if not _connected(characteristic.path):
        raise _failed('Not connected')
    raise dbus.exceptions.DBusException('Read not permitted', name='org.bluez.Error.NotPermitted')


def _start_notify(characteristic):
    if not _connected(characteristic.path):
        raise _failed('Not connected')
    if not characteristic.props[CHARACTERISTIC_IFACE]['Notifying']:
        characteristic.UpdateProperties(CHARACTERISTIC_IFACE, {'Notifying': dbus.Boolean(True)})


def _stop_notify(characteristic):
    if characteristic.props[CHARACTERISTIC_IFACE]['Notifying']:
        characteristic.UpdateProperties(CHARACTERISTIC_IFACE, {'Notifying': dbus.Boolean(False)})


def _read_cccd(descriptor, _options):
    characteristic = mockobject.objects[str(descriptor.props[DESCRIPTOR_IFACE]['Characteristic'])]
    on = bool(characteristic.props[CHARACTERISTIC_IFACE]['Notifying'])
    return dbus.Array([dbus.Byte(1 if on else 0), dbus.Byte(0)], signature='y')


@dbus.service.method(PINPAD_MOCK_IFACE, in_signature='sssq', out_signature='o')
def AddPinpad(self, adapter, address, name, mtu):
    device_path = self.AddDevice(adapter, address, name)
    device = mockobject.objects[device_path]
    device.AddMethods(DEVICE_IFACE, [('Connect', '', '', _connect),
                                     ('Disconnect', '', '', _disconnect)])
    device.UpdateProperties(DEVICE_IFACE, {
        'UUIDs': dbus.Array([SERVICE_UUID], signature='s'),
        'AddressType': dbus.String('random')})

    service = device_path + '/service0010'
    write = service + '/char0011'
    read = service + '/char0013'
    cccd = read + '/desc0015'
    objects = [
        (service, SERVICE_IFACE, {
            'UUID': dbus.String(SERVICE_UUID), 'Primary': dbus.Boolean(True),
            'Device': dbus.ObjectPath(device_path),
            'Includes': dbus.Array([], signature='o')}, []),
        (write, CHARACTERISTIC_IFACE, {
            'UUID': dbus.String(WRITE_UUID), 'Service': dbus.ObjectPath(service),
            'Value': dbus.Array([], signature='y'), 'Notifying': dbus.Boolean(False),
            'Flags': dbus.Array(['write-without-response', 'write'], signature='s'),
            'MTU': dbus.UInt16(mtu)},
         [('WriteValue', 'aya{sv}', '', _write_value)]),
        (read, CHARACTERISTIC_IFACE, {
            'UUID': dbus.String(READ_UUID), 'Service': dbus.ObjectPath(service),
            'Value': dbus.Array([], signature='y'), 'Notifying': dbus.Boolean(False),
            'Flags': dbus.Array(['notify'], signature='s'), 'MTU': dbus.UInt16(mtu)},
         [('ReadValue', 'a{sv}', 'ay', _read_not_permitted),
          ('StartNotify', '', '', _start_notify), ('StopNotify', '', '', _stop_notify)]),
        (cccd, DESCRIPTOR_IFACE, {
            'UUID': dbus.String(CCCD_UUID), 'Characteristic': dbus.ObjectPath(read),
            'Value': dbus.Array([], signature='y'),
            'Flags': dbus.Array(['read'], signature='s')},
         [('ReadValue', 'a{sv}', 'ay', _read_cccd)]),
    ]
    for path, interface, properties, methods in objects:
        self.AddObject(path, interface, properties, methods)
        _announce(path, interface, properties)
    return dbus.ObjectPath(device_path)


@dbus.service.method(PINPAD_MOCK_IFACE, in_signature='oay', out_signature='b')
def Send(_self, characteristic_path, value):
    characteristic = mockobject.objects[str(characteristic_path)]
    if not _connected(characteristic_path) or \
            not characteristic.props[CHARACTERISTIC_IFACE]['Notifying']:
        return False
    characteristic.UpdateProperties(CHARACTERISTIC_IFACE,
                                    {'Value': dbus.Array(value, signature='y')})
    return True


@dbus.service.method(PINPAD_MOCK_IFACE, in_signature='o', out_signature='')
def Drop(_self, device_path):
    device = mockobject.objects[str(device_path)]
    if device.props[DEVICE_IFACE]['Connected']:
        _end_link(device)


@dbus.service.method(PINPAD_MOCK_IFACE, in_signature='sb', out_signature='')
def SetPowered(_self, adapter, powered):
    adapter_path = '/org/bluez/' + adapter
    if not powered:
        for path, obj in list(mockobject.objects.items()):
            if path.startswith(adapter_path + '/') and DEVICE_IFACE in obj.props and \
                    obj.props[DEVICE_IFACE]['Connected']:
                _end_link(obj)
    mockobject.objects[adapter_path].UpdateProperties(ADAPTER_IFACE,
                                                      {'Powered': dbus.Boolean(powered)})


@dbus.service.method(PINPAD_MOCK_IFACE, in_signature='os', out_signature='')
def FailNextConnect(_self, device_path, message):
    mockobject.objects[str(device_path)].connect_failure = str(message)
