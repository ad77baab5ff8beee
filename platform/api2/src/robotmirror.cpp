/*
 * Holds the last image, scan and JSON messages of one connection behind a single mutex. Setters
 * replace the stored value and getters return copies, so a reader keeps a consistent value while
 * the next one arrives. The scan is shared as a pointer to const data, so only the pointer is
 * copied and an old scan lives on while a reader holds it.
 */
#include "robotmirror.h"

namespace zor {
namespace kestro {
namespace api2 {
namespace detail {

void RobotMirror::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    jsonMessages_.clear();
    scan_.reset();
    // imageCounter_ is left alone, so numbers keep rising: after images 1 to 3 and a clear,
    // imageSeq() gives 0 and the next image becomes 4, never a number already used.
    image_ = Image();
}

Image RobotMirror::setImage(Image image)
{
    std::lock_guard<std::mutex> lock(mutex_);
    image.seq = ++imageCounter_;
    image_ = image;
    return image;
}

void RobotMirror::clearImage()
{
    std::lock_guard<std::mutex> lock(mutex_);
    image_ = Image();
}

Image RobotMirror::image() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return image_;
}

quint64 RobotMirror::imageSeq() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return image_.seq;
}

void RobotMirror::setScan(std::shared_ptr<const LaserRangeFinderReadings> scan)
{
    std::lock_guard<std::mutex> lock(mutex_);
    scan_ = std::move(scan);
}

void RobotMirror::clearScan()
{
    std::lock_guard<std::mutex> lock(mutex_);
    scan_.reset();
}

std::shared_ptr<const LaserRangeFinderReadings> RobotMirror::scan() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return scan_;
}

void RobotMirror::setJsonMessage(int number, std::string json, std::string data)
{
    std::lock_guard<std::mutex> lock(mutex_);
    jsonMessages_[number] = {std::move(json), std::move(data)};
}

void RobotMirror::clearJsonMessages()
{
    std::lock_guard<std::mutex> lock(mutex_);
    jsonMessages_.clear();
}

// Either output may be null when the caller does not need it. For an unknown number both are left
// untouched.
bool RobotMirror::jsonMessage(int number, std::string* json, std::string* data) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = jsonMessages_.find(number);
    if (it == jsonMessages_.end()) {
        return false;
    }
    if (json) {
        *json = it->second.first;
    }
    if (data) {
        *data = it->second.second;
    }
    return true;
}

} // namespace detail
} // namespace api2
} // namespace kestro
} // namespace zor
