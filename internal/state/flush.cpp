#include "internal/state/state.h"

namespace tarnvale::state {

// The database flush worker; started by NewState under WorkerContext().
void State::startFlushWorker() {}

}  // namespace tarnvale::state
