/*
 * Each Add* goes through Emplace, which refuses a COM number already in readers_, has loop_ build
 * the reader on PortPath(com), and keeps a base-class pointer for Reader(). The reader objects
 * come from loop_, and readers_ only points at them. loop_ is declared after dir_, so it is
 * destroyed first and stops serving before the port directory is removed.
 */
#include "tests/support/SerialStation.h"

#include <cstdlib>
#include <stdexcept>

namespace testsupport {

namespace {

constexpr const char *kPortDirVariable = "COM_PORT_DIR";

} // namespace

SerialStation::SerialStation() : dir_("com") {
    // A null result means the variable was unset. previousPortDir_ then stays empty, and the
    // destructor unsets the variable instead of restoring it.
    if (const char *previous = std::getenv(kPortDirVariable))
        previousPortDir_ = previous;
    // Overwrites any earlier value. Child processes started from now on see the station's
    // directory.
    setenv(kPortDirVariable, dir_.Path().c_str(), 1);
}

SerialStation::~SerialStation() {
    if (previousPortDir_)
        setenv(kPortDirVariable, previousPortDir_->c_str(), 1);
    else
        unsetenv(kPortDirVariable);
}

// Checked before loop_.Add, so a repeated COM number throws without creating a second reader on
// the same path.
template <class R, class... Args> R &SerialStation::Emplace(unsigned com, Args &&...args) {
    if (readers_.count(com))
        throw std::invalid_argument("COM" + std::to_string(com) + " has a reader already");
    R &reader = loop_.Add<R>(PortPath(com), std::forward<Args>(args)...);
    readers_[com] = &reader;
    return reader;
}

serialsim::VarnexReader &SerialStation::AddVarnex(unsigned com, unsigned baudRate,
                                                  serialsim::VarnexConfig config) {
    return Emplace<serialsim::VarnexReader>(com, baudRate, std::move(config));
}

serialsim::NfcReader &SerialStation::AddNfc(unsigned com, unsigned baudRate,
                                            serialsim::NfcConfig config) {
    return Emplace<serialsim::NfcReader>(com, baudRate, std::move(config));
}

serialsim::LegicModule &SerialStation::AddLegic(unsigned com, unsigned baudRate,
                                                serialsim::LegicConfig config) {
    return Emplace<serialsim::LegicModule>(com, baudRate, config);
}

serialsim::SilentPort &SerialStation::AddSilentPort(unsigned com) {
    return Emplace<serialsim::SilentPort>(com);
}

serialsim::SimulatedReader &SerialStation::Reader(unsigned com) const {
    // at() throws std::out_of_range for a COM number no Add* registered.
    return *readers_.at(com);
}

std::filesystem::path SerialStation::PortPath(unsigned com) const {
    return dir_.Path() / PortName(com);
}

std::string SerialStation::PortName(unsigned com) {
    return "COM" + std::to_string(com);
}

} // namespace testsupport
