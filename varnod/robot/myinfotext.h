#pragma once

#include <QByteArray>

#include <zor/kestro/api2/controllerinfo.h>
#include <zor/kestro/api2/toolcharger.h>

#include <mutex>

// An information text delivered by the library on the main thread and copied
// out by request threads, as received (neither parsed nor re-encoded).
class InfoText
{
public:
    void replace(const char* data, int size);
    QByteArray copy();

private:
    std::mutex mutex;
    QByteArray infoText;
};

class MyControllerInfo : public zor::kestro::api2::ControllerInfo
{
public:
    MyControllerInfo();
    ~MyControllerInfo() override;

    void infoChangedEvent(const char* data, int size) override;

    InfoText infoText;
};

class MyToolCharger : public zor::kestro::api2::ToolCharger
{
public:
    MyToolCharger();
    ~MyToolCharger() override;

    void infoChangedEvent(const char* data, int size) override;

    InfoText infoText;
};
