/*
 * Writes a log line when the library reports the connection made or lost.
 */
#include "mycom.h"

#include "log.h"

using zor::kestro::daemons::logMessage;

MyCom::MyCom() = default;

MyCom::~MyCom() = default;

void MyCom::connectedEvent()
{
    logMessage("Connected", 0);
}

void MyCom::disconnectedEvent()
{
    logMessage("Disconnected", 0);
}
