#pragma once

#include "sim/serial/SimulatedReader.h"
#include "sim/usbip/Plug.h"

#include <string>

namespace usbip {

// Pulls the adapter out when the serial reader behind it has taken the
// `occurrence`-th command named `command` (e.g. WritePage: the card is
// written), before the reader's reply leaves it: the reply is dropped as a
// scripted fault, so no timing decides whether the host sees it. Throws
// std::invalid_argument for a command the reader's family does not have.
// The reader calls into `plug` until Forget is called.
void UnplugAtCommand(serialsim::SimulatedReader &reader, Plug &plug, const std::string &command,
                     unsigned occurrence = 1);
void ForgetUnplugAtCommand(serialsim::SimulatedReader &reader);

} // namespace usbip
