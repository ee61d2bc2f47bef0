"""Fills python-dbusmock's NetworkManager (already on the system bus that
DBUS_SYSTEM_BUS_ADDRESS names) for a screenshot run: one Wi-Fi device on
"Home WiFi", with the comma-separated networks of the first argument in range.
Run with Debian's /usr/bin/python3, the one python3-dbusmock is installed for."""
import sys
import time

import dbus

bus = dbus.SystemBus()
for _ in range(100):
    if bus.name_has_owner('org.freedesktop.NetworkManager'):
        break
    time.sleep(0.1)
else:
    sys.exit('NetworkManager did not come up on the private bus')

PSK = 0x100  # the template's WPA-PSK
mock = dbus.Interface(bus.get_object('org.freedesktop.NetworkManager', '/org/freedesktop'),
                      'org.freedesktop.DBus.Mock')
device = mock.AddWiFiDevice('wlan0', 'wlan0', 100)
home = mock.AddAccessPoint(device, 'home', 'Home WiFi', '02:00:00:00:00:01', 2, 2437, 54000, 60, PSK)
for n, ssid in enumerate(s for s in sys.argv[1].split(',') if s):
    mock.AddAccessPoint(device, 'ap%d' % n, ssid, '24:0A:C4:00:00:%02X' % (n + 16), 2, 2437, 54000, 80, PSK)
profile = mock.AddWiFiConnection(device, 'home', 'Home WiFi', 'wpa-psk')
mock.AddActiveConnection([device], profile, home, 'home', 2)
