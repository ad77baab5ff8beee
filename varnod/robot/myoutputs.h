#pragma once

#include <QByteArray>

#include <zor/kestro/api2/digitaloutputarray.h>
#include <zor/kestro/api2/relayarray.h>

// The 8 digital outputs. setData takes a JSON array of exactly 8 values
// (see jsonValueToBool); anything else is refused and changes nothing.
class MyDigitalOutputArray : public zor::kestro::api2::DigitalOutputArray
{
public:
    static constexpr int outputCount = 8;

    MyDigitalOutputArray();
    ~MyDigitalOutputArray() override;

    bool setData(const QByteArray& body);
};

// The 2 relays, set like the digital outputs.
class MyRelayArray : public zor::kestro::api2::RelayArray
{
public:
    static constexpr int relayCount = 2;

    MyRelayArray();
    ~MyRelayArray() override;

    bool setData(const QByteArray& body);
};
