// The event loops and accept loops behind Serve (declared in serving/serving.h).
#pragma once

namespace tolvex {

// The number of event loops: the CPUs in the process's affinity mask (at least one).
unsigned EventLoopCount();

}  // namespace tolvex
