#pragma once

#include <QByteArray>
#include <QString>

class MyCamera;

// The reply to one camera image request.
struct CameraImage
{
    // Each request copies the image into a zero-filled buffer of its own.
    static constexpr int bufferSize = 0xFFFFF; // 1048575 bytes

    int status = 500;
    QString contentType;
    // For an image: the request's buffer cut to the image size without
    // reallocation, so the reply is sent from the buffer the library filled.
    QByteArray body;

    // Attaches the camera and takes the newest image, once: 200 with the
    // JPEG; 500 "No camera connected" when no new image is available; 500
    // "No jpeg image available" when the library delivered a decoded or an
    // empty image. A null camera counts as one without images.
    static CameraImage fetch(MyCamera* camera);

    // The decision of the steps after getImage(), for the reported values.
    static CameraImage fromImage(QByteArray buffer, unsigned width, unsigned size);
};
