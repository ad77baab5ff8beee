#pragma once

#include "zor/kestro/api2/actor.h"

namespace zor {
namespace kestro {
namespace api2 {

// Information about the robot's controller, as a JSON text.
class ControllerInfo : public Actor
{
public:
    ControllerInfo();
    explicit ControllerInfo(ComId id);
    ~ControllerInfo() override;

    // Event, called from within Com::processEvents() after connecting and
    // whenever the text changes; data is not null-terminated.
    virtual void infoChangedEvent(const char* data, int size);
};

} // namespace api2
} // namespace kestro
} // namespace zor
