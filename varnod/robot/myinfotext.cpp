/*
 * Library events replace the stored text and readers copy it under the same mutex, so a reader
 * gets one whole text.
 */
#include "myinfotext.h"

// Null data or a size of 0 or less stores an empty text.
void InfoText::replace(const char* data, int size)
{
    // Copied before the lock is taken, so readers wait only for the swap.
    QByteArray text = (data && size > 0) ? QByteArray(data, size) : QByteArray();
    std::lock_guard<std::mutex> locker(mutex);
    // The old text is freed after the lock is released.
    infoText.swap(text);
}

QByteArray InfoText::copy()
{
    std::lock_guard<std::mutex> locker(mutex);
    return infoText;
}

MyControllerInfo::MyControllerInfo() = default;

MyControllerInfo::~MyControllerInfo() = default;

void MyControllerInfo::infoChangedEvent(const char* data, int size)
{
    infoText.replace(data, size);
}

MyToolCharger::MyToolCharger() = default;

MyToolCharger::~MyToolCharger() = default;

void MyToolCharger::infoChangedEvent(const char* data, int size)
{
    infoText.replace(data, size);
}
