#pragma once

#include "deviceattachment.h"

#include <zor/kestro/api2/camera.h>

#include <mutex>

// The robot's camera. Built detached and with JPEG decoding off, so images
// are handed out as the robot sends them; attached while images are asked for.
class MyCamera : public zor::kestro::api2::Camera
{
public:
    MyCamera();
    ~MyCamera() override;

    // Attaches the camera to MyCom's connection if needed and restarts the
    // idle countdown. Safe from any thread.
    MyCamera* keepAttached();

    DeviceAttachment attachment; // idleTimer and countdown

    // Held by an image request from its check for a new image to the end of
    // the copy, so that no other request takes the image in between.
    std::mutex imageMutex;
};
