#pragma once

#include <zor/kestro/api2/com.h>

// The one connection to the robot's RPC server. Reconnecting is left to the
// library; this class only reports the connection state in the log.
class MyCom : public zor::kestro::api2::Com
{
public:
    MyCom();
    ~MyCom() override;

    void connectedEvent() override;
    void disconnectedEvent() override;
};
