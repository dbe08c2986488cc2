#include "internal/state/state.h"

namespace tarnvale::state {

Result<std::string> State::InstanceID(const Context&) {
    return platform::Fail(errors::New(errors::ErrUnimplemented, "unable to read shared state instance_id"));
}

Err State::ReqInit(const Context&) {
    return errors::New(errors::ErrUnimplemented, "unable to request shared state initialization");
}

Err State::Init(const Context&) {
    return errors::New(errors::ErrUnimplemented, "unable to initialize shared state");
}

}  // namespace tarnvale::state
