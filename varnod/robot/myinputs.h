/*
 * Each toJson() reads the sensor's values through the library when it is called and hands them to
 * a JSON writer, so nothing is cached here.
 */
#pragma once
// The sensors that the library reads on demand; varnod adds only the reply
// bodies of their reads.

#include <QByteArray>

#include <zor/kestro/api2/analoginputarray.h>
#include <zor/kestro/api2/bumper.h>
#include <zor/kestro/api2/digitalinputarray.h>
#include <zor/kestro/api2/distancesensorarray.h>

class MyBumper : public zor::kestro::api2::Bumper
{
public:
    MyBumper();
    ~MyBumper() override;

    QByteArray toJson() const;
};

class MyAnalogInputArray : public zor::kestro::api2::AnalogInputArray
{
public:
    MyAnalogInputArray();
    ~MyAnalogInputArray() override;

    QByteArray toJson() const;
};

class MyDigitalInputArray : public zor::kestro::api2::DigitalInputArray
{
public:
    MyDigitalInputArray();
    ~MyDigitalInputArray() override;

    QByteArray toJson() const;
};

// Unlike the analog and digital inputs, the distances reach their JSON writer without a count, so
// the buffer must hold at least inputBufferSize values.
class MyDistanceSensorArray : public zor::kestro::api2::DistanceSensorArray
{
public:
    MyDistanceSensorArray();
    ~MyDistanceSensorArray() override;

    QByteArray toJson() const;
};
