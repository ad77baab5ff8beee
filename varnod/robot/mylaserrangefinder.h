#pragma once

#include "deviceattachment.h"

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

    // The newest scan, taken once, as the reply body of the scan read. The
    // text of a scan is written once: readers that come more often than
    // scans (the reading streams) share it.
    QByteArray toJson() const;

    DeviceAttachment attachment; // idleTimer and countdown

private:
    mutable std::mutex jsonMutex;
    mutable unsigned int jsonSeq = 0;   // the scan whose text json holds
    mutable unsigned int jsonStamp = 0;
    mutable QByteArray json;
};
