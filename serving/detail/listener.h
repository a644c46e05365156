// The event loops and accept loops behind Serve (declared in serving/serving.h).
#pragma once

#include <chrono>
#include <string>

namespace tolvex {

// The number of event loops: the CPUs in the process's affinity mask (at least one).
unsigned EventLoopCount();

// "10s" for whole seconds, else "250ms".
std::string DurationText(std::chrono::milliseconds d);

}  // namespace tolvex
