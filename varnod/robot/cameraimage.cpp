#include "cameraimage.h"

#include "mycamera.h"

#include <mutex>

namespace {

CameraImage textReply(const char* text)
{
    CameraImage reply;
    reply.status = 500;
    reply.contentType = QStringLiteral("text/plain; charset=utf-8");
    reply.body = QByteArray(text);
    return reply;
}

} // namespace

CameraImage CameraImage::fetch(MyCamera* camera)
{
    if (!camera) {
        return textReply("No camera connected");
    }
    // The check and the copy are one step: of two requests between two
    // frames, the first gets the image and the second finds none.
    std::lock_guard<std::mutex> lock(camera->imageMutex);
    unsigned sequence = 0;
    if (!camera->keepAttached()->isNewImageAvailable(&sequence)) {
        return textReply("No camera connected");
    }

    QByteArray buffer(bufferSize, '\0');
    unsigned char* data = reinterpret_cast<unsigned char*>(buffer.data());
    unsigned width = 0;
    unsigned height = 0;
    unsigned size = 0;
    camera->keepAttached()->getImage(&data, unsigned(bufferSize), &width, &height, &size);
    return fromImage(std::move(buffer), width, size);
}

CameraImage CameraImage::fromImage(QByteArray buffer, unsigned width, unsigned size)
{
    if (width != 0 || size == 0 || size > unsigned(buffer.size())) {
        return textReply("No jpeg image available");
    }
    CameraImage reply;
    reply.status = 200;
    reply.contentType = QStringLiteral("image/jpeg");
    buffer.resize(int(size)); // shrinking keeps the allocation: no copy
    reply.body = std::move(buffer);
    return reply;
}
