#pragma once

#include "deviceattachment.h"
#include "sensorjson.h"

#include <QByteArray>

#include <mutex>

#include <zor/kestro/api2/laserrangefinder.h>

// The laser scanner. Built detached; attached while scans are asked for.
class MyLaserRangeFinder : public zor::kestro::api2::LaserRangeFinder
{
public:
    MyLaserRangeFinder();
    ~MyLaserRangeFinder() override;

    // Attaches the scanner to MyCom's connection if needed and restarts the
    // idle countdown. Safe from any thread.
    MyLaserRangeFinder* keepAttached();

    // The newest scan, taken once, as the reply body of the scan read
    // (Indented) or as the reading stream's value (Compact). Each text of a
    // scan is written once: readers that come more often than scans share it.
    QByteArray toJson(JsonLayout layout = JsonLayout::Indented) const;

    DeviceAttachment attachment; // idleTimer and countdown

private:
    // The texts of the scan last written, by layout.
    struct Text
    {
        unsigned int seq = 0; // the scan whose text json holds
        unsigned int stamp = 0;
        QByteArray json;
    };
    mutable std::mutex jsonMutex;
    mutable Text texts[2];
};
