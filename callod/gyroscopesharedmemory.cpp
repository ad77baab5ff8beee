/*
 * Creates the shared gyroscope segment, or joins one that already exists, and fills it with zeros
 * under the segment's lock. setup() detaches first, so it may be called again, and both it and the
 * destructor clear the cached data pointer before the mapping goes away.
 */
#include "gyroscopesharedmemory.h"

#include "log.h"

#include <QtGlobal>

using zor::kestro::daemons::logMessage;

const char* const GyroscopeSharedMemory::Key = "ZOR_KESTRO_SHM_GYROSCOPE_KEY";

GyroscopeSharedMemory::GyroscopeSharedMemory() = default;

GyroscopeSharedMemory::~GyroscopeSharedMemory()
{
    data = nullptr;
    if (sharedMemory.isAttached()) {
        sharedMemory.detach();
        logMessage(QStringLiteral("Detached from Gyroscope SHM"), 0);
    }
}

void GyroscopeSharedMemory::setup()
{
    data = nullptr;
    if (sharedMemory.isAttached()) {
        sharedMemory.detach();
        logMessage(QStringLiteral("Detached from Gyroscope SHM"), 0);
    }
    sharedMemory.setKey(QString::fromLatin1(Key));

    if (sharedMemory.create(Size, QSharedMemory::ReadWrite)) {
        logMessage(QStringLiteral("Gyroscope SHM"), 0);
    } else {
        logMessage(QStringLiteral("Gyroscope SHM: %1").arg(sharedMemory.errorString()), 0);
    }
    // create() reports AlreadyExists when the segment is already there. Attaching then joins that
    // segment, so its old contents are zeroed below just like a new one's.
    if (sharedMemory.error() == QSharedMemory::AlreadyExists) {
        sharedMemory.attach(QSharedMemory::ReadWrite);
    }

    data = sharedMemory.data();
    if (!data) {
        logMessage(QStringLiteral("Gyroscope SHM is NULL"), 0);
        return;
    }
    if (!sharedMemory.lock()) {
        logMessage(QStringLiteral("Error locking Gyroscope SHM"), 0);
        return;
    }
    auto* words = static_cast<qint32*>(data);
    for (int i = 0; i < Size / 4; ++i) {
        words[i] = 0;
    }
    sharedMemory.unlock();
}
