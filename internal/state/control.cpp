#include "internal/state/state.h"

namespace tarnvale::state {

Err State::Update(const Context&, const ControlMessage&) {
    return errors::New(errors::ErrUnimplemented, "unable to update shared state");
}

}  // namespace tarnvale::state
