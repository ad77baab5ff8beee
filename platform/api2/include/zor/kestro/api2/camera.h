#pragma once

#include "zor/kestro/api2/actor.h"

namespace zor {
namespace kestro {
namespace api2 {

// The robot's camera. Images flow only while the camera is bound to a
// connection. Each new image is handed out once per Camera object.
class Camera : public Actor
{
public:
    enum Format {
        JPG,   // compressed, as sent by the robot
        RGB,   // decoded, 3 bytes per pixel, rows without padding
    };

    Camera();
    explicit Camera(ComId id);
    ~Camera() override;

    // With decoding enabled (the default) images are handed out as RGB;
    // without it they stay JPEG and width and height are reported as 0.
    void setJPGDecodingEnabled(bool enabled);
    bool isJPGDecodingEnabled() const;

    // True when an image has arrived, since this camera was bound to its
    // connection, that this object has not handed out yet. sequence (may be
    // null) receives that image's sequence number.
    bool isNewImageAvailable(unsigned* sequence = nullptr) const;

    // Copies the newest image once into *buffer (bufferSize bytes) and marks
    // it handed out. A JPEG image gives width and height 0; a decoded one gives
    // its dimensions. An image that does not fit the buffer is not delivered:
    // size 0 and false. Every output pointer may be null.
    bool getImage(unsigned char** buffer, unsigned bufferSize,
                  unsigned* width, unsigned* height, unsigned* size);

    // Events, called from within Com::processEvents().
    // The newest image, in the format chosen by setJPGDecodingEnabled.
    virtual void imageReceivedEvent(const unsigned char* data, unsigned dataSize,
                                    unsigned width, unsigned height, Format format);
    // The simulated camera has no adjustable capabilities; not produced.
    virtual void capabilitiesChangedEvent();
    // The image size or frame rate of the stream changed (also after binding).
    virtual void settingsChangedEvent(unsigned width, unsigned height, double fps);
    // The simulated camera has no calibration; not produced.
    virtual void calibrationChanged(const double* calibration, int size);
};

} // namespace api2
} // namespace kestro
} // namespace zor
