/*
 * Hands the newest camera picture of a connection to the caller, as the JPEG that arrived or
 * decoded to RGB. A caller can poll with isNewImageAvailable() and getImage(), or override
 * imageReceivedEvent(), which deliverImageEvent() calls. Polling compares the connection's image
 * number with handedImageSeq, kept per device under cameraMutex. The event path leaves that number
 * alone, so a picture seen in the event can still be fetched by getImage().
 */
#include "zor/kestro/api2/camera.h"

#include "dispatch.h"
#include "registry.h"

#include <turbojpeg.h>

#include <cstring>
#include <vector>

namespace zor {
namespace kestro {
namespace api2 {

using detail::ActorKind;
using detail::Registry;

namespace {

// Decodes a JPEG to RGB into out (capacity bytes). False when it is not a
// JPEG or does not fit.
bool decodeJpeg(const QByteArray& jpeg, unsigned char* out, unsigned capacity, unsigned* width,
                unsigned* height, unsigned* size)
{
    tjhandle decoder = tjInitDecompress();
    if (!decoder) {
        return false;
    }
    int w = 0, h = 0, subsampling = 0, colorspace = 0;
    bool ok = tjDecompressHeader3(decoder, reinterpret_cast<const unsigned char*>(jpeg.constData()),
                                  static_cast<unsigned long>(jpeg.size()), &w, &h, &subsampling,
                                  &colorspace)
              == 0;
    // A picture of 640 x 480 needs 921600 bytes. After a failed header the value means nothing,
    // but ok is then false and the test below stops before using it.
    const unsigned long needed = static_cast<unsigned long>(w) * static_cast<unsigned long>(h) * 3;
    // The size has to be compared with capacity before tjDecompress2(), which writes h rows of w *
    // 3 bytes to out and is never told how long out is.
    ok = ok && w > 0 && h > 0 && needed <= capacity
         && tjDecompress2(decoder, reinterpret_cast<const unsigned char*>(jpeg.constData()),
                          static_cast<unsigned long>(jpeg.size()), out, w, w * 3, h, TJPF_RGB, 0)
                == 0;
    tjDestroy(decoder);
    if (ok) {
        *width = unsigned(w);
        *height = unsigned(h);
        *size = unsigned(needed);
    }
    return ok;
}

} // namespace

Camera::Camera() : Actor(ActorKind::Camera) {}
Camera::Camera(ComId id) : Actor(ActorKind::Camera, id) {}
Camera::~Camera() = default;

void Camera::setJPGDecodingEnabled(bool enabled)
{
    actorData()->jpgDecoding = enabled;
}

bool Camera::isJPGDecodingEnabled() const
{
    return actorData()->jpgDecoding;
}

bool Camera::isNewImageAvailable(unsigned* sequence) const
{
    const auto connection = Registry::instance().connectionOf(actorData());
    if (!connection) {
        return false;
    }
    const quint64 seq = connection->latestImageSeq();
    std::lock_guard<std::mutex> lock(actorData()->cameraMutex);
    // Number 0 stands for no picture yet. With 7 handed out, a latest number of 7 gives false and
    // 9 gives true. Asking does not use the picture up; only getImage() moves handedImageSeq.
    if (seq == 0 || seq <= actorData()->handedImageSeq) {
        return false;
    }
    if (sequence) {
        *sequence = unsigned(seq);
    }
    return true;
}

bool Camera::getImage(unsigned char** buffer, unsigned bufferSize, unsigned* width,
                      unsigned* height, unsigned* size)
{
    unsigned w = 0, h = 0, n = 0;
    bool delivered = false;
    const auto connection = Registry::instance().connectionOf(actorData());
    if (connection) {
        // Held from the comparison to the end of the copy, so two threads polling the same device
        // cannot both be given one picture.
        std::lock_guard<std::mutex> lock(actorData()->cameraMutex);
        const detail::Image image = connection->latestImage();
        if (image.seq != 0 && image.seq > actorData()->handedImageSeq) {
            // Handed out once, whether or not it fits.
            actorData()->handedImageSeq = image.seq;
            if (buffer && *buffer) {
                if (actorData()->jpgDecoding) {
                    delivered = decodeJpeg(image.jpeg, *buffer, bufferSize, &w, &h, &n);
                } else if (unsigned(image.jpeg.size()) <= bufferSize) {
                    std::memcpy(*buffer, image.jpeg.constData(), size_t(image.jpeg.size()));
                    n = unsigned(image.jpeg.size());
                    delivered = true;
                }
            }
        }
    }
    if (width) *width = w;
    if (height) *height = h;
    if (size) *size = n;
    return delivered;
}

void Camera::imageReceivedEvent(const unsigned char*, unsigned, unsigned, unsigned, Format) {}
void Camera::capabilitiesChangedEvent() {}
void Camera::settingsChangedEvent(unsigned, unsigned, double) {}
void Camera::calibrationChanged(const double*, int) {}

void detail::deliverImageEvent(Camera* camera, const Image& image)
{
    const auto* jpeg = reinterpret_cast<const unsigned char*>(image.jpeg.constData());
    if (!camera->isJPGDecodingEnabled()) {
        camera->imageReceivedEvent(jpeg, unsigned(image.jpeg.size()), image.width, image.height,
                                   Camera::JPG);
        return;
    }
    // Room for the size announced with the picture. If the JPEG itself is larger, decodeJpeg()
    // refuses it and no event is raised. The buffer dies with this call, so a handler must copy
    // what it wants to keep.
    std::vector<unsigned char> rgb(size_t(image.width) * image.height * 3);
    unsigned w = 0, h = 0, n = 0;
    if (decodeJpeg(image.jpeg, rgb.data(), unsigned(rgb.size()), &w, &h, &n)) {
        camera->imageReceivedEvent(rgb.data(), n, w, h, Camera::RGB);
    }
}

} // namespace api2
} // namespace kestro
} // namespace zor
