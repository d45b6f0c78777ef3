#pragma once
// What the transports wait for and queue, in one place.
#include <chrono>

namespace Limits {

// Connections the kernel holds for the accept thread: it takes each at once
// and hands it on (or closes it), so a short queue only has to cover a burst.
inline constexpr int listenBacklog = 16;
// A fresh TCP stream's waits: a read for the other side's next frame, a write
// for room in its window. Whoever knows the exchange better sets its own.
inline constexpr std::chrono::seconds streamRead{30};
inline constexpr std::chrono::seconds streamWrite{20};
// How long a connect may take before the device counts as not answering.
inline constexpr std::chrono::seconds connectWait{6};

}  // namespace Limits
