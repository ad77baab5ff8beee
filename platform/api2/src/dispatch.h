#pragma once

#include "connection.h"

namespace zor {
namespace kestro {
namespace api2 {

class Camera;

namespace detail {

// Calls the camera's imageReceivedEvent with the image in the format the
// camera asks for (decoding the JPEG when decoding is enabled).
void deliverImageEvent(Camera* camera, const Image& image);

} // namespace detail
} // namespace api2
} // namespace kestro
} // namespace zor
