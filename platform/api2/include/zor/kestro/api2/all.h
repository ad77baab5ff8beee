#pragma once

// The robot client library: one connection (Com) and one class per device.

#include "zor/kestro/api2/comid.h"
#include "zor/kestro/api2/com.h"
#include "zor/kestro/api2/actor.h"
#include "zor/kestro/api2/analoginputarray.h"
#include "zor/kestro/api2/bumper.h"
#include "zor/kestro/api2/camera.h"
#include "zor/kestro/api2/charger.h"
#include "zor/kestro/api2/controllerinfo.h"
#include "zor/kestro/api2/digitalinputarray.h"
#include "zor/kestro/api2/digitaloutputarray.h"
#include "zor/kestro/api2/distancesensorarray.h"
#include "zor/kestro/api2/laserrangefinder.h"
#include "zor/kestro/api2/laserrangefinderreadings.h"
#include "zor/kestro/api2/odometry.h"
#include "zor/kestro/api2/omnidrive.h"
#include "zor/kestro/api2/powermanagement.h"
#include "zor/kestro/api2/relayarray.h"
#include "zor/kestro/api2/toolcharger.h"
