/*
 * Scripts a pull-out at a chosen reader command: the reply is dropped as a fault, and a command
 * hook calls PullOutSoon.
 */
#include "sim/usbip/UnplugAtCommand.h"

#include <memory>

namespace usbip {

void UnplugAtCommand(serialsim::SimulatedReader &reader, Plug &plug, const std::string &command,
                     unsigned occurrence) {
    reader.AddFault(serialsim::Fault::MissingReply(command, occurrence));
    // Shared, so every copy of the hook counts into one place.
    auto seen = std::make_shared<unsigned>(0);
    reader.OnCommand([&plug, command, occurrence, seen](const std::string &name) {
        if (name == command && ++*seen == occurrence)
            plug.PullOutSoon("at the reader's command " + command + ", before its reply");
    });
}

void ForgetUnplugAtCommand(serialsim::SimulatedReader &reader) {
    reader.OnCommand(nullptr);
}

} // namespace usbip
