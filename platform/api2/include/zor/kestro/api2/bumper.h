#pragma once

#include "zor/kestro/api2/actor.h"

namespace zor {
namespace kestro {
namespace api2 {

class Bumper : public Actor
{
public:
    Bumper();
    explicit Bumper(ComId id);
    ~Bumper() override;

    // True while the bumper touches something.
    bool value() const;

    // Event, called from within Com::processEvents() when the state changes.
    virtual void bumperEvent(bool hasContact);
};

} // namespace api2
} // namespace kestro
} // namespace zor
