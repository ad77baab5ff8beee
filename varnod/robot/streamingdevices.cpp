/*
 * Implements the camera and the scanner, which start with a null connection id and are attached
 * when something asks for them. keepAttached hands the current connection's id to the attachment
 * and returns the object, so that a read can be chained to it. A scan is turned into text once per
 * layout and reused until the reading changes.
 */
#include "mycamera.h"
#include "mylaserrangefinder.h"

#include "mycom.h"
#include "robotobjects.h"
#include "sensorjson.h"

using zor::kestro::api2::ComId;

namespace {

ComId connectionId()
{
    return myCom ? myCom->id() : ComId::null();
}

} // namespace

MyCamera::MyCamera()
    : Camera(ComId::null())
    , attachment(*this)
{
    // Images have to stay JPEG: CameraImage refuses a decoded one.
    setJPGDecodingEnabled(false);
}

MyCamera::~MyCamera() = default;

MyCamera* MyCamera::keepAttached()
{
    attachment.keepAttached(connectionId());
    return this;
}

MyLaserRangeFinder::MyLaserRangeFinder()
    : LaserRangeFinder(ComId::null())
    , attachment(*this)
{
}

MyLaserRangeFinder::~MyLaserRangeFinder() = default;

MyLaserRangeFinder* MyLaserRangeFinder::keepAttached()
{
    attachment.keepAttached(connectionId());
    return this;
}

QByteArray MyLaserRangeFinder::toJson(JsonLayout layout) const
{
    const zor::kestro::api2::LaserRangeFinderReadings scan = readings();
    // Guards the stored texts, which this const method changes and which several request threads
    // may ask for at once.
    std::lock_guard<std::mutex> locker(jsonMutex);
    Text& text = texts[layout == JsonLayout::Indented ? 0 : 1];
    // The null test makes sure that the first call builds a text even if seq and stamp happen to
    // equal the stored ones. After that, a change in either one counts as a new scan.
    if (text.json.isNull() || scan.seq != text.seq || scan.stamp != text.stamp) {
        text.json = scanJson(scan, layout);
        text.seq = scan.seq;
        text.stamp = scan.stamp;
    }
    return text.json;
}
