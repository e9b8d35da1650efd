/*
 * Lists the tty devices known to udev. getPorts() opens a udev context, scans the "tty" subsystem
 * and turns each result into a QextPortInfo with its vendor ID, product ID and device node. If no
 * context can be made, it logs that and returns an empty list.
 */
#include <zeq/qextserialenumerator.h>

#include "udev_ids.h"

#include <QtDebug>

#include <libudev.h>

namespace {

QString udevProperty(udev_device* device, const char* key) {
    const char* value = udev_device_get_property_value(device, key);
    // udev returns null for a property the device lacks; that becomes a null QString.
    return value ? QString::fromUtf8(value) : QString();
}

}  // namespace

QList<QextPortInfo> QextSerialEnumerator::getPorts() {
    QList<QextPortInfo> ports;
    udev* context = udev_new();
    if (!context) {
        qCritical("Unable to enumerate ports because udev is not initialized.");
        return ports;
    }
    udev_enumerate* enumeration = udev_enumerate_new(context);
    if (enumeration) {
        udev_enumerate_add_match_subsystem(enumeration, "tty");
        udev_enumerate_scan_devices(enumeration);
        udev_list_entry* entry = nullptr;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumeration)) {
            udev_device* device = udev_device_new_from_syspath(context, udev_list_entry_get_name(entry));
            QextPortInfo info;
            if (device) {
                info.vendorID = udevHexId(udevProperty(device, "ID_VENDOR_ID"));
                info.productID = udevHexId(udevProperty(device, "ID_MODEL_ID"));
                // The node string belongs to the device object, so it is copied into a QString
                // before the unref below.
                const char* node = udev_device_get_devnode(device);
                info.portName = node ? QString::fromUtf8(node) : QString();
                info.physName = info.portName;
                udev_device_unref(device);
            }
            ports.append(info);
        }
        udev_enumerate_unref(enumeration);
    }
    udev_unref(context);
    return ports;
}
