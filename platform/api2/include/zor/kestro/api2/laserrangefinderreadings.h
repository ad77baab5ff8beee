#pragma once

#include <vector>

namespace zor {
namespace kestro {
namespace api2 {

// One scan of the laser range finder. Angles in radians, counterclockwise,
// 0 straight ahead; ranges in metres. A range outside [range_min, range_max]
// means no echo (the simulated scanner reports 0 then).
struct LaserRangeFinderReadings
{
    unsigned int seq = 0;      // scan number
    unsigned int stamp = 0;    // milliseconds since the server started
    float angle_min = 0.0f;
    float angle_max = 0.0f;
    float angle_increment = 0.0f;
    float time_increment = 0.0f;  // seconds between two measurements
    float scan_time = 0.0f;       // seconds between two scans
    float range_min = 0.0f;
    float range_max = 0.0f;
    std::vector<float> ranges;
    std::vector<float> intensities;
};

} // namespace api2
} // namespace kestro
} // namespace zor
