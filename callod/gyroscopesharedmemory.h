#pragma once

#include <QSharedMemory>

// Makes sure the shared-memory segment through which gyroscope readings are
// exchanged exists for as long as callod runs: creates it (or attaches to an
// existing one) and zeroes its nine 32-bit words.
class GyroscopeSharedMemory
{
public:
    static const char* const Key;  // "ZOR_KESTRO_SHM_GYROSCOPE_KEY"
    static const int Size = 36;

    GyroscopeSharedMemory();
    ~GyroscopeSharedMemory();

    GyroscopeSharedMemory(const GyroscopeSharedMemory&) = delete;
    GyroscopeSharedMemory& operator=(const GyroscopeSharedMemory&) = delete;

    void setup();
    bool isAttached() const { return sharedMemory.isAttached(); }

private:
    QSharedMemory sharedMemory;
    void* data = nullptr;
};
