#pragma once

#include "streamhub.h"

#include <QByteArray>

#include <functional>
#include <mutex>

// The camera as a live stream (GET /cam0/stream): multipart/x-mixed-replace,
// one image/jpeg part per frame. One reader takes each new frame from the
// robot library once and hands it to every open stream; a viewer that reads
// slowly skips frames instead of piling them up.
class CameraStreams : public StreamHub
{
public:
    // A new JPEG frame, or an empty array when none has arrived since the
    // last call. Called on the hub's thread, about every 10 ms while streams
    // are open; it also keeps the camera attached.
    using FrameSource = std::function<QByteArray()>;

    static const char* const boundary;

    CameraStreams(StreamLimit& limit, FrameSource nextFrame);
    ~CameraStreams() override;

    // The reply of a stream request, or 503 when too many streams are open.
    // guest: the caller is a guest (see StreamLimit).
    HttpReply open(bool guest);

    // One part of the stream for a frame.
    static QByteArray part(const QByteArray& jpeg);

protected:
    void produce(const QSet<QString>& wanted) override;
    // The last frame, when it is recent: a new viewer sees the picture at
    // once, and one whose camera stalls gets it again now and then.
    QByteArray greeting(const QSet<QString>& keys) override;
    QByteArray heartbeat() override;

private:
    const FrameSource nextFrame;
    std::mutex partMutex;
    QByteArray lastPart;
    std::chrono::steady_clock::time_point lastPartTime;
};
