/*
 * Binds a device to a connection on request and sets its ComId to null once the ticks run out
 * without another request.
 */
#include "deviceattachment.h"

#include "countdown.h"

#include <QTimer>

using zor::kestro::api2::ComId;

DeviceAttachment::DeviceAttachment(zor::kestro::api2::Actor& device, int intervalMs)
    : device(device)
    , idleTimer(new QTimer)
{
    idleTimer->setInterval(intervalMs);
    connect(idleTimer, SIGNAL(timeout()), this, SLOT(on_idleTimer_timeout()));
    idleTimer->start();
}

DeviceAttachment::~DeviceAttachment()
{
    // The timer has no parent object, so it is deleted here.
    delete idleTimer;
}

void DeviceAttachment::keepAttached(ComId connection)
{
    if (device.comId() != connection) {
        device.setComId(connection);
    }
    // With the default interval, the tenth tick comes 9 to 10 s after the last call.
    countdown = idleTicks;
}

void DeviceAttachment::on_idleTimer_timeout()
{
    if (countDownReachedZero(countdown)) {
        device.setComId(ComId::null());
    }
}
