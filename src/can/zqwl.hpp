// The process-wide ZQWL USB-CAN adapter: one per process, behind one mutex.
#pragma once

namespace qv::can {

// Closes the adapter's port if one is open; logs "ZQWL CAN device closed" either way. The
// adapter's handlers stay registered with the transport callbacks.
void close_zqwl_device();

}  // namespace qv::can
