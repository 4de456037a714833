// The page script that waits for a performance mark: the point a start is
// timed to. The shell runs it for its configured mark, and the start-up
// benchmark's bare window runs the same text, so both sides end at the same
// moment of the page.
#pragma once

namespace platform::shell {

// Called with an argument `mark` (the mark's name); resolves to the mark's
// wall-clock time in milliseconds, on the page's own clock, once it first
// appears (at once when it was set before the call).
inline constexpr const char* kWaitForTimingMark =
    "return await new Promise((resolve) => {"
    "  const observer = new PerformanceObserver((list) => {"
    "    const found = list.getEntriesByName(mark, 'mark')[0];"
    "    if (!found) return;"
    "    observer.disconnect();"
    "    resolve(performance.timeOrigin + found.startTime);"
    "  });"
    "  observer.observe({ type: 'mark', buffered: true });"
    "});";

}  // namespace platform::shell
