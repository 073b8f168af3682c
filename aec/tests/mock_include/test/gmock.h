// The audio processing module's mock headers include GoogleMock by this name.
#pragma once
#include <gmock/gmock.h>
