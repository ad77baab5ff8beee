#pragma once

#include "robotdata.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace zor {
namespace kestro {
namespace api2 {
namespace detail {

// The robot's camera image, scan and JSON messages as last received on one
// connection, for the getters of the devices (the sensor values are kept by
// LatestSensors). Written by the connection's I/O thread, read from any thread;
// every call holds the lock only to copy.
class RobotMirror
{
public:
    // Forgets everything (a new connection).
    void clear();

    // Keeps the image under the next local number and returns it so numbered.
    Image setImage(Image image);
    void clearImage();
    Image image() const;
    quint64 imageSeq() const;

    void setScan(std::shared_ptr<const LaserRangeFinderReadings> scan);
    void clearScan();
    std::shared_ptr<const LaserRangeFinderReadings> scan() const;

    void setJsonMessage(int number, std::string json, std::string data);
    void clearJsonMessages();
    bool jsonMessage(int number, std::string* json, std::string* data) const;

private:
    mutable std::mutex mutex_;  // guards everything below
    Image image_;
    quint64 imageCounter_ = 0;
    std::shared_ptr<const LaserRangeFinderReadings> scan_;
    std::map<int, std::pair<std::string, std::string>> jsonMessages_;
};

} // namespace detail
} // namespace api2
} // namespace kestro
} // namespace zor
