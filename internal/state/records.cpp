#include "internal/state/records.h"

#include "internal/state/state.h"

namespace tarnvale::state {

namespace {
Err notYet(const char* what) {
    return errors::New(errors::ErrUnimplemented, what);
}
}  // namespace

Result<Error> State::InsertError(const Context&, Error) {
    return platform::Fail(notYet("unable to insert shared state error"));
}
Result<NotificationAlert> State::InsertNotificationAlert(const Context&, NotificationAlert) {
    return platform::Fail(notYet("unable to insert shared state notification alert"));
}
Result<NotificationAttempt> State::InsertNotificationAttempt(const Context&, NotificationAttempt) {
    return platform::Fail(notYet("unable to insert shared state notification attempt"));
}
Result<NotificationError> State::InsertNotificationError(const Context&, NotificationError) {
    return platform::Fail(notYet("unable to insert shared state notification error"));
}
Result<SMSLog> State::InsertSMSLog(const Context&, SMSLog) {
    return platform::Fail(notYet("unable to insert shared state sms log"));
}

}  // namespace tarnvale::state
