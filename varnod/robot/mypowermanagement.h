#pragma once

#include <QByteArray>

#include <zor/kestro/api2/charger.h>
#include <zor/kestro/api2/powermanagement.h>

class MyPowerManagement : public zor::kestro::api2::PowerManagement
{
public:
    MyPowerManagement();
    ~MyPowerManagement() override;

    // One key per getter, read from the library at the moment of the call.
    QByteArray toJson() const;
};

// One battery charger; varnod keeps two, numbers 0 and 1.
class MyCharger : public zor::kestro::api2::Charger
{
public:
    MyCharger();
    ~MyCharger() override;

    QByteArray toJson() const;
};
