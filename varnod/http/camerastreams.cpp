/*
 * Wraps camera frames as multipart parts and passes them to the viewers through StreamHub.
 * produce() polls the frame source, publishes each new part and stores it with its time;
 * greeting() and heartbeat() answer from that stored part, which partMutex guards.
 */
#include "camerastreams.h"

namespace {

const QString frameKey = QStringLiteral("frame");

// How often the reader looks for a new frame (the camera sends about 15 a
// second).
constexpr std::chrono::milliseconds frameTick(10);

} // namespace

const char* const CameraStreams::boundary = "kestroframe";

CameraStreams::CameraStreams(StreamLimit& limit, FrameSource nextFrame)
    : StreamHub(limit, frameTick)
    , nextFrame(std::move(nextFrame))
{
    // Called in the body because nextFrame and partMutex, which produce() uses, are built by then.
    start();
}

CameraStreams::~CameraStreams()
{
    // Must happen here, while the members and overrides that produce() needs still exist.
    stop();
}

HttpReply CameraStreams::open(bool guest)
{
    return StreamHub::open(QStringLiteral("multipart/x-mixed-replace; boundary=") + QLatin1String(boundary),
                           {frameKey}, guest);
}

QByteArray CameraStreams::part(const QByteArray& jpeg)
{
    return "--" + QByteArray(boundary) + "\r\nContent-Type: image/jpeg\r\nContent-Length: "
           + QByteArray::number(jpeg.size()) + "\r\n\r\n" + jpeg + "\r\n";
}

void CameraStreams::produce(const QSet<QString>&)
{
    const QByteArray frame = nextFrame ? nextFrame() : QByteArray();
    if (frame.isEmpty()) {
        return;
    }
    const QByteArray framePart = part(frame);
    {
        // The lock ends before publish(), so the hub is not entered while holding a mutex that
        // greeting() and heartbeat() also take.
        std::lock_guard<std::mutex> locker(partMutex);
        lastPart = framePart;
        lastPartTime = std::chrono::steady_clock::now();
    }
    publish(frameKey, framePart);
}

QByteArray CameraStreams::greeting(const QSet<QString>&)
{
    std::lock_guard<std::mutex> locker(partMutex);
    return std::chrono::steady_clock::now() - lastPartTime < std::chrono::seconds(1) ? lastPart : QByteArray();
}

QByteArray CameraStreams::heartbeat()
{
    std::lock_guard<std::mutex> locker(partMutex);
    return lastPart;
}
