// Method entries of `DeviceContext` defined beside their operations; the table in
// py_device.cpp lists them in their fixed order.
#pragma once

#include "python/py_device.hpp"

namespace qv::python {}  // namespace qv::python
