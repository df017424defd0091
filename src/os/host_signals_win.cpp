// Windows delivers no asynchronous signals to a chosen thread, so there is
// nothing for the library's threads to hold back.
#include "os/host_signals.h"

namespace lumatuner::os {

HostSignalsBlocked::HostSignalsBlocked() {}
HostSignalsBlocked::~HostSignalsBlocked() {}

}  // namespace lumatuner::os
