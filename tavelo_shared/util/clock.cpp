/*
 * Supplies one process-wide system clock, built on first use.
 */
#include "tavelo_shared/util/clock.h"

namespace tavelo {

Clock& Clock::system()
{
    static SystemClock clock;
    return clock;
}

} // namespace tavelo
