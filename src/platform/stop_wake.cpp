#include "platform/stop_wake.hpp"

namespace platform {

StopWake::StopWake(std::stop_token stop) : stop_(std::move(stop)), callback_(stop_, wake_.ring()) {}

// The callback's destructor waits for a run in another thread, so wake_ outlives every use.
StopWake::~StopWake() = default;

}  // namespace platform
