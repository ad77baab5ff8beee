#pragma once

#include "zor/kestro/rpc/robotmodel.h"

#include <QByteArray>

#include <vector>

namespace zor {
namespace kestro {
namespace rpc {

// Renders what the robot's camera sees of the room from the robot's pose
// (walls with vertical stripes every 0.5 m, a tiled floor, a plain ceiling)
// and compresses it to JPEG with libjpeg-turbo.
class CameraRenderer
{
public:
    CameraRenderer(int width, int height, int quality);
    ~CameraRenderer();

    CameraRenderer(const CameraRenderer&) = delete;
    CameraRenderer& operator=(const CameraRenderer&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }

    // Renders the view and returns the JPEG file; empty on an encoder error
    // (see errorString()).
    QByteArray renderJpeg(const RobotModel& model);

    // The RGB picture of the last render, 3 bytes per pixel.
    const std::vector<unsigned char>& rgb() const { return rgb_; }

    QString errorString() const;

private:
    void render(const RobotModel& model);

    int width_;
    int height_;
    int quality_;
    void* encoder_;  // tjhandle
    std::vector<unsigned char> rgb_;
};

} // namespace rpc
} // namespace kestro
} // namespace zor
