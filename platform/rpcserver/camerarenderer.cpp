/*
 * Draws a first-person picture by ray casting and packs it as JPEG. renderJpeg() calls render(),
 * which first casts one ray per image column to find the wall, its top and bottom rows and its
 * shaded colour, then fills rgb_ row by row with wall, ceiling or floor. The compressor reads rgb_
 * afterwards, so the buffer holds the last picture until the next call. The sizes are fixed at
 * construction, and both the pixel buffer and the JPEG bound depend on them.
 */
#include "zor/kestro/rpc/camerarenderer.h"

#include <QString>

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>

namespace zor {
namespace kestro {
namespace rpc {

namespace {

constexpr double Pi = 3.14159265358979323846;
constexpr double HorizontalFov = 60.0 * Pi / 180.0;
constexpr double CameraHeight = 0.35;  // m above the floor
constexpr double WallHeight = 1.2;     // m
constexpr double StripeWidth = 0.5;    // m

struct Rgb
{
    double r, g, b;
};

// One colour per wall: +x, -x, +y, -y.
constexpr Rgb WallColours[4] = {
    {200, 70, 60}, {60, 110, 200}, {70, 170, 80}, {210, 180, 60}};

} // namespace

// rgb_ is sized from the clamped width_ and height_, so those must stay declared before it in the
// class. A failed tjInitCompress() leaves encoder_ null, which renderJpeg() checks on each call.
CameraRenderer::CameraRenderer(int width, int height, int quality)
    : width_(std::max(16, width)),
      height_(std::max(16, height)),
      quality_(std::clamp(quality, 1, 100)),
      encoder_(tjInitCompress()),
      rgb_(size_t(width_) * size_t(height_) * 3)
{
}

CameraRenderer::~CameraRenderer()
{
    if (encoder_) {
        tjDestroy(static_cast<tjhandle>(encoder_));
    }
}

QString CameraRenderer::errorString() const
{
    return QString::fromLocal8Bit(tjGetErrorStr2(static_cast<tjhandle>(encoder_)));
}

QByteArray CameraRenderer::renderJpeg(const RobotModel& model)
{
    if (!encoder_) {
        return QByteArray();
    }
    render(model);
    QByteArray jpeg;
    // tjBufSize() gives the worst case for this size and subsampling. Its TJSAMP_420 must match
    // the call below, because TJFLAG_NOREALLOC forbids the library to replace memory that belongs
    // to jpeg.
    jpeg.resize(int(tjBufSize(width_, height_, TJSAMP_420)));
    auto* out = reinterpret_cast<unsigned char*>(jpeg.data());
    unsigned long size = 0;
    // Compress straight into the byte array; it is large enough.
    if (tjCompress2(static_cast<tjhandle>(encoder_), rgb_.data(), width_, width_ * 3, height_,
                    TJPF_RGB, &out, &size, TJSAMP_420, quality_,
                    TJFLAG_NOREALLOC | TJFLAG_FASTDCT)
        != 0) {
        return QByteArray();
    }
    jpeg.resize(int(size));
    return jpeg;
}

void CameraRenderer::render(const RobotModel& model)
{
    const RobotModel::Pose pose = model.pose();
    const RobotModel::Config& room = model.config();
    const double halfW = room.roomWidth / 2;
    const double halfD = room.roomDepth / 2;
    // Focal length in pixels: 640 columns give 320 / tan(30 degrees), about 554. Rows use it too,
    // so pixels are square.
    const double focal = (width_ / 2.0) / std::tan(HorizontalFov / 2);
    const double horizon = height_ / 2.0;

    // Walls: one ray per column.
    const size_t columns = size_t(width_);
    std::vector<int> wallTop(columns), wallBottom(columns);
    std::vector<Rgb> wallColour(columns);
    for (int c = 0; c < width_; ++c) {
        // Angle of the column's centre from the optical axis, positive to the left because phi
        // grows counterclockwise.
        const double offset = std::atan((width_ / 2.0 - c - 0.5) / focal);
        const double angle = pose.phi + offset;
        const double t = model.rayToWall(pose.x, pose.y, angle);
        const double hx = pose.x + t * std::cos(angle);
        const double hy = pose.y + t * std::sin(angle);
        int wall;
        double along;
        // The wall is known by the coordinate that lies on it, within rounding. In a corner the x
        // walls win; a hit matching none of the three tests counts as -y.
        if (std::abs(hx - halfW) < 1e-6) {
            wall = 0, along = hy;
        } else if (std::abs(hx + halfW) < 1e-6) {
            wall = 1, along = hy;
        } else if (std::abs(hy - halfD) < 1e-6) {
            wall = 2, along = hx;
        } else {
            wall = 3, along = hx;
        }
        // Distance along the optical axis, not along the ray, so flat walls keep straight edges.
        // At 640x480 and depth 2 the wall fills rows 4 to 335.
        const double depth = std::max(1e-3, t * std::cos(offset));
        wallTop[size_t(c)] = int(horizon - focal * (WallHeight - CameraHeight) / depth);
        wallBottom[size_t(c)] = int(horizon + focal * CameraHeight / depth);
        // Tested against 0, not 1, because remainders can be negative: along = -0.2 floors to -1,
        // and -1 % 2 is -1.
        const bool stripe = int(std::floor(along / StripeWidth)) % 2 != 0;
        const double shade = (stripe ? 0.7 : 1.0) / (1.0 + 0.12 * depth);
        const Rgb& base = WallColours[wall];
        wallColour[size_t(c)] = {base.r * shade, base.g * shade, base.b * shade};
    }

    // Direction of the left and right image edges for the floor rows.
    const double leftAngle = pose.phi + std::atan((width_ / 2.0) / focal);
    const double rightAngle = pose.phi - std::atan((width_ / 2.0) / focal);
    // The division lengthens the edge rays so that rowDepth times them ends at that depth along
    // the axis.
    const double cosL = std::cos(leftAngle) / std::cos(HorizontalFov / 2);
    const double sinL = std::sin(leftAngle) / std::cos(HorizontalFov / 2);
    const double cosR = std::cos(rightAngle) / std::cos(HorizontalFov / 2);
    const double sinR = std::sin(rightAngle) / std::cos(HorizontalFov / 2);

    for (int r = 0; r < height_; ++r) {
        unsigned char* row = rgb_.data() + size_t(r) * size_t(width_) * 3;
        const bool belowHorizon = r + 0.5 > horizon;
        // Floor point of this row at the image edges; interpolated across.
        double rowDepth = 0, x0 = 0, y0 = 0, stepX = 0, stepY = 0;
        if (belowHorizon) {
            // The divisor is positive below the horizon. At 640x480, row 240 lies about 388 m away
            // and row 479 about 0.81 m.
            rowDepth = focal * CameraHeight / (r + 0.5 - horizon);
            x0 = pose.x + rowDepth * cosL;
            y0 = pose.y + rowDepth * sinL;
            // Points of one row share a depth, so equal steps between the edges are exact.
            stepX = (pose.x + rowDepth * cosR - x0) / width_;
            stepY = (pose.y + rowDepth * sinR - y0) / width_;
        }
        for (int c = 0; c < width_; ++c) {
            unsigned char* px = row + size_t(c) * 3;
            if (r >= wallTop[size_t(c)] && r < wallBottom[size_t(c)]) {
                const Rgb& w = wallColour[size_t(c)];
                px[0] = (unsigned char)(w.r);
                px[1] = (unsigned char)(w.g);
                px[2] = (unsigned char)(w.b);
            } else if (!belowHorizon) {
                px[0] = 225;
                px[1] = 225;
                px[2] = 230;
            } else {
                const double fx = x0 + stepX * (c + 0.5);
                const double fy = y0 + stepY * (c + 0.5);
                const bool dark =
                    (int(std::floor(fx / StripeWidth)) + int(std::floor(fy / StripeWidth))) % 2
                    != 0;
                const double shade = (dark ? 0.55 : 0.8) / (1.0 + 0.1 * rowDepth);
                px[0] = (unsigned char)(170 * shade);
                px[1] = (unsigned char)(150 * shade);
                px[2] = (unsigned char)(120 * shade);
            }
        }
    }
}

} // namespace rpc
} // namespace kestro
} // namespace zor
