#pragma once

#include "zor/kestro/api2/actor.h"
#include "zor/kestro/api2/laserrangefinderreadings.h"

namespace zor {
namespace kestro {
namespace api2 {

// The laser range finder. Scans flow only while it is bound to a connection.
class LaserRangeFinder : public Actor
{
public:
    LaserRangeFinder();
    explicit LaserRangeFinder(ComId id);
    ~LaserRangeFinder() override;

    // The newest scan received since the scanner was bound to its
    // connection; empty readings before the first one.
    LaserRangeFinderReadings readings() const;

    // Event, called from within Com::processEvents() for the newest scan.
    virtual void scanEvent(const LaserRangeFinderReadings& readings);
};

} // namespace api2
} // namespace kestro
} // namespace zor
