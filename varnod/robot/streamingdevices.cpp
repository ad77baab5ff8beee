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

QByteArray MyLaserRangeFinder::toJson() const
{
    const zor::kestro::api2::LaserRangeFinderReadings scan = readings();
    std::lock_guard<std::mutex> locker(jsonMutex);
    if (json.isNull() || scan.seq != jsonSeq || scan.stamp != jsonStamp) {
        json = scanJson(scan);
        jsonSeq = scan.seq;
        jsonStamp = scan.stamp;
    }
    return json;
}
